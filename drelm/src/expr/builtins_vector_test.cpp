/*
 * Exercises the vector built-ins by name, mainly through a table whose rows hold the arguments and
 * either the expected value or, after nullopt, the expected message. Results that a fixed row
 * cannot describe, such as random elements or NaN inside a vector, are fetched with run afterwards
 * and inspected one property at a time.
 */
#include <cmath>

#include "expr/test_support.hpp"

namespace drelm::test {
namespace {

// Some rows carry two faults to pin down which one is reported: vec(123, 32) must name the second
// argument, not the first. Error texts are compared too, so rewording a message in the built-ins
// means changing its row here.
TEST(BuiltinsVector, Table) {
  run_cases({
      {"vec", {L({I(1), I(2), I(3)})}, V32({1, 2, 3})},
      {"vec", {L({I(1), I(2), I(3)}), S("F64")}, V64({1, 2, 3})},
      {"vec", {L({I(1)}), S("Double")}, V64({1})},
      {"vec", {L({I(1)}), S("Float")}, V32({1})},
      {"vec", {L({})}, V32({})},
      {"vec", {L({I(1), S("a")})}, std::nullopt, "'vec' requires a list of numbers"},
      {"vec", {I(123)}, std::nullopt, "'vec' requires a list or a vector"},
      {"vec", {Set({I(1)})}, std::nullopt, "'vec' requires a list or a vector"},
      {"vec", {Bytes({1})}, std::nullopt, "'vec' requires a list or a vector"},
      {"vec", {L({I(1)}), S("f32")}, std::nullopt, "'vec' does not recognize type f32"},
      {"vec", {L({I(1)}), I(32)}, std::nullopt, "'vec' requires a string as second argument"},
      {"vec", {I(123), I(32)}, std::nullopt, "'vec' requires a string as second argument"},
      // 00 00 80 3F 00 00 00 40 and 00 00 80 3F 01 02 in base64
      {"vec", {S("AACAPwAAAEA=")}, V32({1.0f, 2.0f})},
      {"vec", {S("AACAPwEC")}, V32({1.0f})},
      {"vec", {S("AACAPwAAAEA")}, std::nullopt, "Data is not base64 encoded"},
      {"vec", {V64({0.1}), S("F32")}, V32({0.1f})},
      {"vec", {V32({1.5f})}, V32({1.5f})},
      {"vec", {J("[1, -2, 3.5]"), S("Double")}, V64({1, -2, 3.5})},
      {"vec", {J("[1, \"a\"]")}, std::nullopt, "'vec' requires a list of numbers"},
      {"rand_vec", {I(0)}, V32({})},
      {"rand_vec", {F(2.5)}, std::nullopt, "'rand_vec' requires an integer"},
      {"rand_vec", {S("3")}, std::nullopt, "'rand_vec' requires an integer"},
      {"rand_vec", {I(-1)}, std::nullopt, "'rand_vec' requires a non-negative length"},
      {"rand_vec", {F(1e300)}, std::nullopt, "'rand_vec' length is too large"},
      {"rand_vec", {I(2), S("x")}, std::nullopt, "'vec' does not recognize type x"},
      {"l2_normalize", {V32({3, 4})}, V32({0.6f, 0.8f})},
      {"l2_normalize", {L({I(3), I(4)})}, std::nullopt, "'l2_normalize' requires a vector"},
      {"l2_dist", {V32({0, 0}), V32({3, 4})}, F(25.0)},
      {"ip_dist", {V32({1, 0}), V32({1, 0})}, F(0.0)},
      {"cos_dist", {V32({1, 0}), V32({0, 1})}, F(1.0)},
      {"cos_dist", {V32({1, 1}), V32({2, 2})}, F(0.0)},
      {"l2_dist", {V32({}), V32({})}, F(0.0)},
      {"ip_dist", {V32({}), V32({})}, F(1.0)},
      {"cos_dist", {V32({}), V32({})}, F(kNaN)},
      {"l2_dist",
       {V32({1}), V64({1})},
       std::nullopt,
       "'l2_dist' requires two vectors of the same type"},
      {"l2_dist",
       {L({I(1)}), V32({1})},
       std::nullopt,
       "'l2_dist' requires two vectors of the same type"},
      {"l2_dist",
       {V32({1, 2}), V32({1, 2, 3})},
       std::nullopt,
       "'l2_dist' requires two vectors of the same length"},
      {"ip_dist",
       {V32({1}), I(1)},
       std::nullopt,
       "'ip_dist' requires two vectors of the same type"},
      {"ip_dist",
       {V32({1}), V32({})},
       std::nullopt,
       "'ip_dist' requires two vectors of the same length"},
      {"cos_dist",
       {V64({1}), V32({1})},
       std::nullopt,
       "'cos_dist' requires two vectors of the same type"},
      {"cos_dist",
       {V64({1}), V64({})},
       std::nullopt,
       "'cos_dist' requires two vectors of the same length"},
  });
  // The norm of [0, 0] is 0, so both elements are 0/0. They are tested with isnan because a NaN
  // does not compare equal even to itself.
  const auto z = run("l2_normalize", {V32({0, 0})}).value->get_vec();
  EXPECT_TRUE(std::isnan(z.f32()[0]) && std::isnan(z.f32()[1]));
  // A float with an integral value is accepted as a length, while the table shows 2.5 being
  // refused.
  const auto r = run("rand_vec", {F(3.0)}).value->get_vec();
  // A fatal check, because with an empty result the range loop below would pass without testing
  // anything.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.type(), VecElementType::F32);
  // The upper bound is inclusive for F32: elements are drawn as doubles and then narrowed, and a
  // draw of 1 - 2^-25 or more rounds up to 1.0f.
  for (float x : r.f32()) EXPECT_TRUE(x >= 0.0f && x <= 1.0f);
  const auto d = run("rand_vec", {I(2), S("Double")}).value->get_vec();
  EXPECT_EQ(d.type(), VecElementType::F64);
  // F64 elements are not narrowed, so here the bound of 1 stays exclusive.
  for (double x : d.f64()) EXPECT_TRUE(x >= 0.0 && x < 1.0);
}

}  // namespace
}  // namespace drelm::test
