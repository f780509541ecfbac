#include "shell/app.h"
#include "shell/environment.h"

int main(int argc, char** argv) {
  brixel::shell::prepare_environment();
  return brixel::shell::run(argc, argv);
}
