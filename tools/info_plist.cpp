/*
 * Converts between a flat map of strings and Booleans and an XML property list by way of
 * libplist's node tree. Writing encodes the whole tree in memory before it replaces the file, so a
 * failed encoding leaves the old file as it was. Reading reports an unusable file as nothing
 * instead of throwing.
 */
#include "tools/info_plist.h"

#include <cstdlib>
#include <limits>
#include <memory>

#include <plist/plist.h>

namespace tools::plist {
namespace {

struct FreeNode {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, FreeNode>;

}  // namespace

void write(const fs::path& file, const std::map<std::string, Value>& entries) {
    const Node dictionary(plist_new_dict());
    for (const auto& [key, value] : entries) {
        // The item gets no owner of its own: plist_dict_set_item hands it to the dictionary, which
        // frees it along with itself.
        plist_t item = std::holds_alternative<bool>(value)
                           ? plist_new_bool(std::get<bool>(value) ? 1 : 0)
                           : plist_new_string(std::get<std::string>(value).c_str());
        plist_dict_set_item(dictionary.get(), key.c_str(), item);
    }
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(dictionary.get(), &xml, &length);
    if (!xml) throw Failure("cannot encode " + file.string());
    const std::unique_ptr<char, void (*)(char*)> owned(xml, plist_to_xml_free);
    replaceFile(file, std::string_view(xml, length), fs::perms(0644));
}

std::optional<std::map<std::string, Value>> read(const fs::path& file) {
    std::string bytes;
    try {
        bytes = readFile(file);
    } catch (const Failure&) {
        return std::nullopt;
    }
    // libplist takes a 32-bit length; without this test the cast would pass a file of 4294967297
    // bytes as 1 byte.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
    const Node root(parsed);
    // Input that does not parse leaves the root null, so that is tested before the type is asked
    // for.
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

    std::map<std::string, Value> entries;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root.get(), &iterator);
    const std::unique_ptr<void, void (*)(void*)> ownedIterator(iterator, std::free);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(root.get(), iterator, &key, &item);
        // A null key marks the end of the dictionary. The key is a copy to be freed here, while
        // the item still belongs to root.
        if (!key) break;
        const std::unique_ptr<char, void (*)(void*)> ownedKey(key, std::free);
        if (plist_get_node_type(item) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(item, &text);
            const std::unique_ptr<char, void (*)(void*)> ownedText(text, std::free);
            entries[key] = std::string(text ? text : "");
        } else if (plist_get_node_type(item) == PLIST_BOOLEAN) {
            std::uint8_t flag = 0;
            plist_get_bool_val(item, &flag);
            entries[key] = flag != 0;
        }
    }
    return entries;
}

}  // namespace tools::plist
