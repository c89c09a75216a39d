#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// An item made one that no one may delete or change (immutable) or only add to (append-only), as
// chattr +i or +a makes it, for as long as this lives: the flag is taken off again when it is
// destroyed, wherever the item has been moved meanwhile, so that the test's folder can go. Setting
// it needs root and a file system that keeps the flag; where it cannot be set, ok() is false and
// reason() says why.
class FixedItem {
public:
    enum class Kind { immutable, appendOnly };
    FixedItem(const std::filesystem::path& item, Kind kind);
    ~FixedItem();
    FixedItem(const FixedItem&) = delete;
    FixedItem& operator=(const FixedItem&) = delete;

    bool ok() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }

private:
    int descriptor_;
    std::string reason_;
};

}  // namespace testing_support
