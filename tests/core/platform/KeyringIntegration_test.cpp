// The real Secret Service store. Skips when no Secret Service answers, unless
// ZELTO_REQUIRE_KEYRING is set (keyring_integration.sh starts a private one and sets it).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/CredentialStore.hpp"

using namespace std::chrono_literals;

namespace zelto {
namespace {

// Reads the item back through libsecret itself, to see the schema, attribute and label.
std::optional<std::string> labelOf(const std::string& id) {
  // Zero-filled because libsecret reads the attribute list up to the first entry without a name.
  SecretSchema schema{};
  schema.name = "com.zelto.Cookie";
  // With this flag the schema name takes part in the match, so an item stored under another name
  // would not be found.
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0].name = "download-id";
  schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  GError* error = nullptr;
  // The attribute pairs are variadic and must end with a null pointer.
  GList* found = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error,
                                             "download-id", id.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  std::optional<std::string> label;
  if (found) {
    // The label is a fresh copy owned by the caller, hence the g_free, which also accepts null.
    gchar* l = secret_retrievable_get_label(SECRET_RETRIEVABLE(found->data));
    if (l) label = l;
    g_free(l);
  }
  // Frees the list and drops the reference held on each item; an empty list is fine.
  g_list_free_full(found, g_object_unref);
  return label;
}

TEST(KeyringIntegration, StoresReadsReplacesAndRemovesACookie) {
  auto store = makeSecretServiceStore(10s);
  const std::string id = "0F6B1C1E-6F39-4D4C-9C1B-3E1A2B3C4D5E";
  // The first store doubles as the probe for a running service. If it fails, the test skips or
  // fails at once, and later errors count as real failures.
  auto first = store->store(id, "session=abc");
  if (!first.ok()) {
    if (std::getenv("ZELTO_REQUIRE_KEYRING")) FAIL() << "no Secret Service: " << *first.error;
    GTEST_SKIP() << "no Secret Service answers: " << *first.error;
  }
  auto r = store->read(id);
  ASSERT_TRUE(r.ok()) << *r.error;
  EXPECT_EQ(r.value, "session=abc");
  EXPECT_EQ(labelOf(id), "Zelto cookie " + id);

  ASSERT_TRUE(store->store(id, "session=def").ok());
  EXPECT_EQ(store->read(id).value, "session=def");

  ASSERT_TRUE(store->remove(id).ok());
  r = store->read(id);
  EXPECT_TRUE(r.ok());
  // A cookie that is not there is no error: the read succeeds and has no value.
  EXPECT_FALSE(r.value);
  EXPECT_TRUE(store->remove(id).ok());  // nothing left to remove: still success
  EXPECT_TRUE(store->read("00000000-0000-4000-8000-000000000000").ok());
}

TEST(KeyringIntegration, ReadsEveryCookieInOneSearchAndRemovesABatch) {
  const std::vector<std::string> ids = {"1A6B1C1E-6F39-4D4C-9C1B-3E1A2B3C4D5E",
                                        "2B6B1C1E-6F39-4D4C-9C1B-3E1A2B3C4D5E",
                                        "3C6B1C1E-6F39-4D4C-9C1B-3E1A2B3C4D5E"};
  {
    auto store = makeSecretServiceStore(10s);
    auto first = store->store(ids[0], "c=0");
    if (!first.ok()) {
      if (std::getenv("ZELTO_REQUIRE_KEYRING")) FAIL() << "no Secret Service: " << *first.error;
      GTEST_SKIP() << "no Secret Service answers: " << *first.error;
    }
    ASSERT_TRUE(store->store(ids[1], "c=1").ok());
    ASSERT_TRUE(store->store(ids[2], "c=2").ok());
    auto all = store->readAll();
    ASSERT_TRUE(all.ok()) << *all.error;
    // Looks only at this test's own ids, since a real keyring may hold other cookies. An id
    // missing from the map reads as empty and fails the comparison.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(all.values[ids[i]], "c=" + std::to_string(i));
    store->removeAll({ids[0], ids[2]});  // runs in the background before the store goes
  }
  // A new store, so the result comes from the keyring and not from anything the first object
  // remembered.
  auto store = makeSecretServiceStore(10s);
  auto all = store->readAll();
  ASSERT_TRUE(all.ok()) << *all.error;
  EXPECT_FALSE(all.values.count(ids[0]));
  EXPECT_EQ(all.values[ids[1]], "c=1");
  EXPECT_FALSE(all.values.count(ids[2]));
  // Removes the last item so that the test leaves none of its cookies in the user's keyring.
  store->removeAll({ids[1]});
}

// More cookies than one page of the read.
TEST(KeyringIntegration, ReadsALongListOfCookiesPageByPage) {
  auto store = makeSecretServiceStore(10s);
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08X-6F39-4D4C-9C1B-3E1A2B3C4D5E", i);
    ids.emplace_back(id);
    auto status = store->store(id, "c=" + std::to_string(i));
    if (!status.ok()) {
      if (std::getenv("ZELTO_REQUIRE_KEYRING")) FAIL() << "no Secret Service: " << *status.error;
      GTEST_SKIP() << "no Secret Service answers: " << *status.error;
    }
  }
  auto all = store->readAll();
  ASSERT_TRUE(all.ok()) << *all.error;
  for (int i = 0; i < 300; ++i) EXPECT_EQ(all.values[ids[i]], "c=" + std::to_string(i)) << i;
  store->removeAll(ids);
}

}  // namespace
}  // namespace zelto
