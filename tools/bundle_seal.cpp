#include "tools/bundle_seal.h"

#include <algorithm>
#include <map>
#include <vector>

#include <openssl/x509v3.h>

#include "tools/openssl_support.h"

namespace tools::seal {
namespace {

constexpr std::string_view header = "seal 2\n";

// The seal's lines keyed by path, each without its line break.
std::map<std::string, std::string> linesByPath(std::string_view seal) {
    std::map<std::string, std::string> lines;
    seal.remove_prefix(std::min(seal.size(), header.size()));
    while (!seal.empty()) {
        const std::size_t end = std::min(seal.find('\n'), seal.size());
        const std::string line(seal.substr(0, end));
        std::size_t space = 0;
        for (int field = 0; field < 3 && space != std::string::npos; ++field) space = line.find(' ', space + 1);
        lines[space == std::string::npos ? line : line.substr(space + 1)] = line;
        seal.remove_prefix(std::min(seal.size(), end + 1));
    }
    return lines;
}

// Why a seal whose items are the bundle's, each of the same kind and mode, is not the bundle's seal.
std::string difference(const std::string& sealed, const std::string& current) {
    const auto before = linesByPath(sealed);
    for (const auto& [path, line] : linesByPath(current)) {
        const auto found = before.find(path);
        if (found != before.end() && found->second != line) return "an item was changed: " + path;
    }
    return "the seal is malformed";
}

std::vector<std::string> organisationalUnits(X509* certificate) {
    std::vector<std::string> units;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    for (int index = -1; (index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index)) >= 0;) {
        unsigned char* utf8 = nullptr;
        const int length =
            ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        if (length < 0) throw Failure("the signer's organisational unit cannot be read");
        units.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
        OPENSSL_free(utf8);
    }
    return units;
}

constexpr int maximumLinkHops = 40;

std::vector<std::string> componentsOf(const fs::path& path) {
    std::vector<std::string> components;
    for (const auto& component : path) components.push_back(component.string());
    return components;
}

// Whether following the link at item (a path inside the bundle) stays inside the bundle, the links
// met on the way followed too, as the system would follow them: a target that climbs out through
// "current/.." is as much outside as "../..".
bool leadsInside(const fs::path& bundle, const fs::path& item) {
    std::vector<std::string> folder = componentsOf(item.parent_path());
    std::vector<std::string> ahead{item.filename().string()};
    for (int hops = 0; !ahead.empty();) {
        const std::string component = ahead.front();
        ahead.erase(ahead.begin());
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (folder.empty()) return false;
            folder.pop_back();
            continue;
        }
        fs::path reached = bundle;
        for (const auto& name : folder) reached /= name;
        reached /= component;
        if (!fs::is_symlink(fs::symlink_status(reached))) {
            folder.push_back(component);
            continue;
        }
        const fs::path target = fs::read_symlink(reached);
        if (target.is_absolute() || ++hops > maximumLinkHops) return false;
        auto components = componentsOf(target);
        ahead.insert(ahead.begin(), components.begin(), components.end());
    }
    return true;
}

// One item of a bundle below its top folder, as a walk found it.
struct Item {
    std::string path;  // relative to the bundle, "/" between components
    fs::path location;
    fs::file_status status;
};

// The seal's line for an item, without its line break; a file's content is read for it.
std::string lineOf(const Item& item) {
    const std::string mode = octal(item.status.permissions());
    if (fs::is_directory(item.status)) return "d " + mode + " - " + item.path;
    if (fs::is_regular_file(item.status)) return "f " + mode + " " + sha256HexOfFile(item.location) + " " + item.path;
    if (fs::is_symlink(item.status)) return "l - " + sha256Hex(fs::read_symlink(item.location).string()) + " " + item.path;
    throw Failure(item.location.string() + " is not a folder, file or link");
}

// What the seal's line for an item begins with, told without reading any file's content: the whole
// line but for a file, whose digest is left out.
std::string listingOf(const Item& item) {
    if (fs::is_regular_file(item.status)) return "f " + octal(item.status.permissions()) + " ";
    return lineOf(item);
}

// Every item of the bundle except the two seal files, in path order, from one walk that reads no
// file's content. With the seal's lines, an item the seal does not name is refused as soon as the
// walk finds it: a bundle that holds a huge file or countless ones beside its sealed items is
// refused at once instead of after reading them.
std::vector<Item> itemsOf(const fs::path& bundle, const std::map<std::string, std::string>* sealed = nullptr) {
    std::vector<Item> items;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        std::string path = entry.path().lexically_relative(bundle).generic_string();
        if (path == sealPath || path == signaturePath) continue;
        if (path.find('\n') != std::string::npos) throw Failure("a path holds a line break: " + path);
        if (sealed && !sealed->count(path)) throw Failure("an item was added: " + path);
        items.push_back({std::move(path), entry.path(), entry.symlink_status()});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.path < b.path; });
    return items;
}

// Every sealed item is there, each of the kind and mode sealed (a folder and a link whole), before
// any file's content is read.
void requireListed(const std::map<std::string, std::string>& sealed, const std::vector<Item>& items) {
    std::map<std::string, const Item*> found;
    for (const Item& item : items) found.emplace(item.path, &item);
    for (const auto& [path, line] : sealed) {
        const auto item = found.find(path);
        if (item == found.end()) throw Failure("an item was removed: " + path);
        if (!line.starts_with(listingOf(*item->second))) throw Failure("an item was changed: " + path);
    }
}

// The bundle must be its own folder and hold no link that leads out of it.
void requireSelfContained(const fs::path& bundle, const std::vector<Item>& items) {
    if (fs::is_symlink(fs::symlink_status(bundle))) throw Failure(bundle.string() + " is a link, not a bundle");
    for (const Item& item : items)
        if (fs::is_symlink(item.status) && !leadsInside(bundle, item.path))
            throw Failure("a link leads out of the bundle: " + item.path + " -> " +
                          fs::read_symlink(item.location).string());
}

// The seal text of these items.
std::string sealOf(const std::vector<Item>& items) {
    std::string seal(header);
    for (const Item& item : items) seal += lineOf(item) + "\n";
    return seal;
}

void requireBundle(const fs::path& bundle) {
    const auto contents = fs::symlink_status(bundle / "Contents");
    if (fs::is_symlink(contents)) throw Failure(bundle.string() + " is not a bundle: its Contents is a link");
    if (!fs::is_directory(contents)) throw Failure(bundle.string() + " is not a bundle: it has no Contents folder");
}

}  // namespace

std::string sealOf(const fs::path& bundle) {
    return sealOf(itemsOf(bundle));
}

void sign(const fs::path& bundle, const fs::path& key, const fs::path& certificate, const fs::path& chain) {
    requireBundle(bundle);
    const openssl::Key signerKey = openssl::loadPrivateKey(key);
    const openssl::Certificate signer = openssl::loadCertificate(certificate);
    if (X509_check_private_key(signer.get(), signerKey.get()) != 1)
        throw Failure(key.string() + " is not the key of " + certificate.string());
    openssl::Certificates intermediates;
    if (!chain.empty()) openssl::loadCertificates(chain, intermediates);

    const fs::path folder = (bundle / sealPath).parent_path();
    if (!fs::is_directory(fs::symlink_status(folder))) {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0755));
    }
    fs::remove(bundle / sealPath);
    fs::remove(bundle / signaturePath);

    const std::string seal = sealOf(bundle);
    const openssl::Bio content = openssl::memoryFrom(seal);
    const openssl::Cms signature(CMS_sign(signer.get(), signerKey.get(), intermediates.get(), content.get(),
                                          CMS_DETACHED | CMS_BINARY));
    if (!signature) throw Failure("signing failed: " + openssl::lastError());
    const openssl::Bio der(BIO_new(BIO_s_mem()));
    if (!der || i2d_CMS_bio(der.get(), signature.get()) != 1)
        throw Failure("cannot encode the signature: " + openssl::lastError());

    createFile(bundle / sealPath, seal, fs::perms(0644));
    createFile(bundle / signaturePath, openssl::contentsOf(der.get()), fs::perms(0644));
}

void verify(const fs::path& bundle, const fs::path& trustedRoot, const std::string& team) {
    requireBundle(bundle);
    if (!fs::is_regular_file(fs::symlink_status(bundle / sealPath)) ||
        !fs::is_regular_file(fs::symlink_status(bundle / signaturePath)))
        throw Failure(bundle.string() + " is not signed");
    const std::string seal = readFile(bundle / sealPath);
    const std::string signatureBytes = readFile(bundle / signaturePath);

    const openssl::Store store(X509_STORE_new());
    if (!store) throw Failure("out of memory");
    const openssl::Certificate root = openssl::loadCertificate(trustedRoot);
    if (X509_STORE_add_cert(store.get(), root.get()) != 1)
        throw Failure("cannot trust " + trustedRoot.string() + ": " + openssl::lastError());

    const openssl::Bio signatureIn = openssl::memoryFrom(signatureBytes);
    const openssl::Cms signature(d2i_CMS_bio(signatureIn.get(), nullptr));
    if (!signature) throw Failure("the signature cannot be read: " + openssl::lastError());
    const openssl::Bio content = openssl::memoryFrom(seal);
    if (CMS_verify(signature.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1)
        throw Failure("the signature does not verify against the trusted root: " + openssl::lastError());

    STACK_OF(X509)* signers = CMS_get0_signers(signature.get());
    const int signerCount = sk_X509_num(signers);
    X509* leaf = signerCount == 1 ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);
    if (!leaf) throw Failure("the signature has " + std::to_string(signerCount) + " signers, not one");
    const auto units = organisationalUnits(leaf);
    if (units.size() != 1 || units.front() != team)
        throw Failure("the signer is not of team " + team +
                      (units.size() == 1 ? " but of team " + units.front() : std::string()));

    const auto sealed = linesByPath(seal);
    const std::vector<Item> items = itemsOf(bundle, &sealed);
    requireSelfContained(bundle, items);
    requireListed(sealed, items);
    const std::string current = sealOf(items);
    if (current != seal) throw Failure(difference(seal, current));
}

}  // namespace tools::seal
