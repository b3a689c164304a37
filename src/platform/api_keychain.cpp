/*
 * Reads the API key item from the Secret Service and turns it into text or a KeychainFailure
 * status. read() connects to the service and builds a schema that matches only the service and
 * account attributes. It then searches with unlocking and secret loading turned on, and passes the
 * found secret's bytes to secretText, which accepts them only as valid UTF-8. Every libsecret
 * object it obtains is held in one Owned, so each early return releases it.
 */
#include "platform/api_keychain.hpp"

#include <libsecret/secret.h>

#include "core/text.hpp"

namespace tolvane {

namespace {

// Holds each libsecret and GLib reference that read() takes; the destructor drops whichever are
// non-null, so a return from any step frees exactly what was obtained so far.
struct Owned {
    SecretService* service = nullptr;
    SecretSchema* schema = nullptr;
    GHashTable* attributes = nullptr;
    GList* items = nullptr;
    SecretValue* value = nullptr;
    ~Owned() {
        if (value) secret_value_unref(value);
        if (items) g_list_free_full(items, g_object_unref);
        if (attributes) g_hash_table_unref(attributes);
        if (schema) secret_schema_unref(schema);
        if (service) g_object_unref(service);
    }
};

}  // namespace

std::variant<std::string, KeychainFailure> APIKeychain::read() const {
    Owned own;
    GError* error = nullptr;
    own.service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!own.service) {
        g_clear_error(&error);
        return KeychainFailure{notAvailable};
    }
    // The Settings program may store the item under a schema name of its own: only the two
    // attributes must match.
    own.schema = secret_schema_new("com.tolvane.settings.APIKey", SECRET_SCHEMA_DONT_MATCH_NAME,
                                   "service", SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                                   SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    // The table is made without destroy functions, so it stores the key and value pointers as
    // given; service_ and the literals must outlive it, as they do within this call.
    own.attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(own.attributes, const_cast<char*>("service"),
                        const_cast<char*>(service_.c_str()));
    g_hash_table_insert(own.attributes, const_cast<char*>("account"),
                        const_cast<char*>(accountName.data()));
    // Without SECRET_SEARCH_ALL the search yields at most one item.
    own.items = secret_service_search_sync(
        own.service, own.schema, own.attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    if (error) {
        g_clear_error(&error);
        return KeychainFailure{notAvailable};
    }
    // No matching item is not a failure: the caller gets an empty string, and itemNotFound is
    // never returned here.
    if (!own.items) return std::string();
    auto* item = SECRET_ITEM(own.items->data);
    // An unlock the user refused leaves the item locked and its secret unread.
    if (secret_item_get_locked(item)) return KeychainFailure{interactionNotAllowed};
    own.value = secret_item_get_secret(item);
    if (!own.value) return KeychainFailure{decodeFailure};
    gsize length = 0;
    const gchar* bytes = secret_value_get(own.value, &length);
    if (!bytes) return KeychainFailure{decodeFailure};
    return secretText(std::string_view(bytes, length));
}

std::variant<std::string, KeychainFailure> APIKeychain::secretText(std::string_view bytes) {
    if (!text::isValidUtf8(bytes)) return KeychainFailure{decodeFailure};
    return std::string(bytes);
}

}  // namespace tolvane
