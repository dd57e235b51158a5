// The main of every test program: the tests run on a loopback of their own.
#include <gtest/gtest.h>

#include "support/private_network.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  test_support::enter_private_network();
  return RUN_ALL_TESTS();
}
