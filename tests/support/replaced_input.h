// Standard input replaced while in scope, for tests of code that reads the
// console: by a descriptor the test holds (a terminal, a pipe), or by a
// pipe that holds a text and then ends. The old standard input comes back
// when the object goes. Not for use by several threads at once.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

namespace vxtest {

class ReplacedInput {
public:
    // Standard input reads fd (a copy of it; the caller keeps fd).
    explicit ReplacedInput(int fd) : saved_(dup(0)) { dup2(fd, 0); }
    ~ReplacedInput() {
        dup2(saved_, 0);
        close(saved_);
    }
    ReplacedInput(const ReplacedInput&) = delete;
    ReplacedInput& operator=(const ReplacedInput&) = delete;

private:
    int saved_;
};

// Standard input gives the text, then its end. The text must fit into a
// pipe's buffer (64 KiB), since nobody reads while it is written.
class TypedInput {
public:
    explicit TypedInput(const std::string& text) {
        int fds[2];
        if (pipe(fds) != 0) return;
        ok_ = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fds[1]);
        input_ = std::make_unique<ReplacedInput>(fds[0]);
        close(fds[0]);
    }
    // Whether the whole text is waiting to be read.
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    std::unique_ptr<ReplacedInput> input_;
};

} // namespace vxtest
