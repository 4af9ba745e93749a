#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "kelvra/core/api/root_certificates.hpp"

namespace kelvra_core::api {
namespace {

// Every client of the process shares one parsed copy of the roots while any holds it.
TEST(SharedRootStore, OneStorePerSetOfRootsWhileHeld) {
  auto a = shared_root_store();
  auto b = shared_root_store();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(a.get());
  EXPECT_GT(sk_X509_OBJECT_num(objects), 50);  // the built-in bundle, not an empty store

  // Extra roots make a store of their own (unreadable text adds nothing to the built-in ones).
  auto other = shared_root_store("not a certificate");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other.get(), a.get());

  // Once nobody holds it, it is gone; the next caller gets a new one.
  X509_STORE* old = a.get();
  X509_STORE_up_ref(old);  // keeps the address from being reused for the new store
  a.reset();
  b.reset();
  auto again = shared_root_store();
  EXPECT_NE(again.get(), old);
  X509_STORE_free(old);
}

}  // namespace
}  // namespace kelvra_core::api
