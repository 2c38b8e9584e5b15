#pragma once
#include <string>

namespace corvane_test {

// A fresh folder under the system temp folder, removed with its contents on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + rel
    std::string sub(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Writes bytes to a file, creating missing parent folders.
void WriteFile(const std::string& path, const std::string& bytes);
// Reads a whole file; empty when it cannot be opened.
std::string ReadFile(const std::string& path);

}  // namespace corvane_test
