// A string of at most N bytes held in place. Nothing on a transfer's path allocates through it,
// so nothing there can fail to allocate or throw; every write says whether it fitted.
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string_view>

namespace bgfetch {

template <std::size_t N>
class BoundedString {
public:
    static constexpr std::size_t kCapacity = N;

    // Only the bytes in use are written or copied: a URL's three parts hold 4 KiB of room.
    BoundedString() { data_[0] = '\0'; }
    BoundedString(const BoundedString& other) : size_(other.size_)
    {
        std::memcpy(data_, other.data_, size_ + 1);
    }
    BoundedString& operator=(const BoundedString& other)
    {
        size_ = other.size_;
        std::memmove(data_, other.data_, size_ + 1);
        return *this;
    }

    const char* data() const { return data_; }
    const char* c_str() const { return data_; }  // always followed by a 0 byte
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return std::string_view(data_, size_); }
    operator std::string_view() const { return view(); }

    // Each is false, leaving the string as it was, when the result would not fit.
    bool Assign(std::string_view text)
    {
        if (text.size() > N) return false;
        if (!text.empty()) std::memmove(data_, text.data(), text.size());
        size_ = text.size();
        data_[size_] = '\0';
        return true;
    }
    bool Append(std::string_view text)
    {
        if (text.size() > N - size_) return false;
        if (!text.empty()) std::memcpy(data_ + size_, text.data(), text.size());
        size_ += text.size();
        data_[size_] = '\0';
        return true;
    }
    bool Append(char c) { return Append(std::string_view(&c, 1)); }
    void Truncate(std::size_t size)
    {
        if (size < size_) {
            size_ = size;
            data_[size_] = '\0';
        }
    }
    void Clear() { Truncate(0); }

    friend bool operator==(const BoundedString& a, std::string_view b) { return a.view() == b; }
    friend bool operator!=(const BoundedString& a, std::string_view b) { return a.view() != b; }
    friend std::ostream& operator<<(std::ostream& out, const BoundedString& s)
    {
        return out << s.view();
    }

private:
    char data_[N + 1];
    std::size_t size_ = 0;
};

}  // namespace bgfetch
