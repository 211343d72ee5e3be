// A NUL-terminated byte string on the C heap whose allocation fails as a value, never as an
// exception: what the host's URL is kept in.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace bgfetch {

class HeapString {
public:
    HeapString() = default;
    HeapString(const HeapString&) = delete;
    HeapString& operator=(const HeapString&) = delete;
    ~HeapString() { std::free(data_); }

    const char* c_str() const { return data_ != nullptr ? data_ : ""; }
    std::size_t size() const { return size_; }

    // Becomes `head` followed by `tail`. False when out of memory, the string unchanged.
    bool Assign(std::string_view head, std::string_view tail = std::string_view())
    {
        if (head.size() > SIZE_MAX - 1 - tail.size()) return false;
        const std::size_t size = head.size() + tail.size();
        char* data = static_cast<char*>(std::malloc(size + 1));
        if (data == nullptr) return false;
        if (!head.empty()) std::memcpy(data, head.data(), head.size());
        if (!tail.empty()) std::memcpy(data + head.size(), tail.data(), tail.size());
        data[size] = '\0';
        std::free(data_);
        data_ = data;
        size_ = size;
        return true;
    }
    void Swap(HeapString& other)
    {
        char* data = data_;
        data_ = other.data_;
        other.data_ = data;
        const std::size_t size = size_;
        size_ = other.size_;
        other.size_ = size;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace bgfetch
