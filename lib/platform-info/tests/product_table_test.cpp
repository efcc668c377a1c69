/*
 * Smoke test that the product table builds and has a row for model 1.
 */
#include <gtest/gtest.h>
#include "platform_info.h"
TEST(ProductTable, Builds) { EXPECT_NE(product_info_bymodel(1), nullptr); }
