/*
 * Checks SharedLibrary, which opens a library by soname and binds symbols into typed function
 * pointers. It also checks loaded_table, which gives a pointer to the table held in a Result, or
 * that Result's error.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrin::platform {
namespace {

TEST(SharedLibrary, AFunctionIsTakenTypedAsItsDeclaration) {
  auto libm = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(libm) << libm.error().message();
  double (*cosine)(double) = nullptr;
  // bind writes the symbol's address into the pointer it is handed, typed by that pointer's own
  // declaration.
  ASSERT_TRUE(libm->bind(cosine, "cos"));
  EXPECT_EQ(cosine(0.0), 1.0);
}

TEST(SharedLibrary, WhatIsMissingIsNamedInTheLoadersWords) {
  auto missing = SharedLibrary::open("libtavrin-none.so.0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("libtavrin-none.so.0"), std::string::npos)
      << missing.error().message();

  auto libm = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(libm);
  void (*none)() = nullptr;
  auto bound = libm->bind(none, "tavrin_no_such_function");
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().message().find("tavrin_no_such_function"), std::string::npos)
      << bound.error().message();
  // A failed bind leaves the pointer as it was.
  EXPECT_EQ(none, nullptr);
}

struct Table {
  double (*cos)(double) = nullptr;
};

Result<Table> load_table(const char* soname) {
  // TRY returns early with the open or bind error, so a Table comes back only once its pointer is
  // bound.
  SharedLibrary library = TRY(SharedLibrary::open(soname));
  Table table;
  TRY_VOID(library.bind(table.cos, "cos"));
  return table;
}

TEST(SharedLibrary, ALoadedTableIsKeptAndAFailedOneTellsWhyEveryTime) {
  // Static storage gives both Results the life of the program, which the pointer taken from good
  // relies on.
  static const Result<Table> good = load_table("libm.so.6");
  static const Result<Table> bad = load_table("libtavrin-none.so.0");
  auto first = loaded_table(good);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, *loaded_table(good));
  EXPECT_EQ((*first)->cos(0.0), 1.0);
  // Asking twice shows the error is given again, still naming the missing library.
  for (int i = 0; i < 2; ++i) {
    auto failed = loaded_table(bad);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("libtavrin-none.so.0"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin::platform
