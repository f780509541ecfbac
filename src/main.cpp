#include "shell/app.h"
#include "shell/environment.h"

int main() {
  brixel::shell::prepare_environment();
  brixel::shell::run();
}
