#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace fuzz {

// An exactly sized heap copy, so that the address sanitizer reports a read past its end. The
// parser's unit tests use it too.
class ExactCopy {
  public:
    explicit ExactCopy(std::string_view bytes)
        : data_(std::make_unique<char[]>(bytes.size())), size_(bytes.size()) {
        if (size_ > 0) {
            std::memcpy(data_.get(), bytes.data(), size_);
        }
    }
    std::string_view view() const {
        return {data_.get(), size_};
    }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

} // namespace fuzz
