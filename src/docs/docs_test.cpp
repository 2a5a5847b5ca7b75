#include <gtest/gtest.h>
TEST(Docs, Placeholder) {}
