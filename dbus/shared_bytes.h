#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace dbus {

// A block of bytes with a count of its users, freed with the last. The connection reads into one
// and each message read from it keeps it and points into it, so a reply is read where it was
// received; the connection writes only where no message lies, and into the bytes a message
// had only once sole() says that message is gone.
class SharedBytes {
  public:
    SharedBytes() = default;
    explicit SharedBytes(size_t capacity) : block_(std::make_unique<Block>(capacity).release()) {}
    SharedBytes(const SharedBytes& other) : block_(other.block_) {
        if (block_) block_->users.fetch_add(1, std::memory_order_relaxed);
    }
    SharedBytes(SharedBytes&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    SharedBytes& operator=(SharedBytes other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~SharedBytes() {
        // The last user's reads of the bytes happen before anyone reuses them: release here,
        // acquire in sole().
        if (block_ && block_->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::unique_ptr<Block> last(block_);
        }
    }

    explicit operator bool() const { return block_ != nullptr; }
    char* data() const { return block_->data.get(); }
    size_t capacity() const { return block_->capacity; }
    // True when this is the block's only user: nobody else reads its bytes any more.
    bool sole() const { return block_->users.load(std::memory_order_acquire) == 1; }

  private:
    struct Block {
        explicit Block(size_t size)
            : data(std::make_unique_for_overwrite<char[]>(size)), capacity(size) {}
        std::atomic<unsigned> users{1};
        std::unique_ptr<char[]> data;
        size_t capacity;
    };
    Block* block_ = nullptr;
};

}  // namespace dbus
