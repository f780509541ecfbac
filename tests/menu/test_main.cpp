// Runs the menu tests in a display of their own (an Xvfb started here).
#include <gtest/gtest.h>

#include "gtk_on_xvfb.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  brixel::testing::add_gtk_on_xvfb();
  return RUN_ALL_TESTS();
}
