#pragma once
// The comparison key of a path: the generic form ("\\" read as "/"), A-Z folded, without a
// closing "/" (the root "/" keeps its one), a run of separators read as one. Keys only
// compare; file-system calls take the path with its real case.
#include <cstddef>
#include <string>
#include <string_view>

template <class Char>
class BasicPathKey {
public:
    using View = std::basic_string_view<Char>;

    BasicPathKey() = default;
    explicit BasicPathKey(View path) {
        const std::size_t n = Trimmed(path);
        key_.reserve(n);
        for (std::size_t i = 0; i < n;) key_.push_back(Next(path, i, n));
    }

    const std::basic_string<Char>& text() const { return key_; }
    bool empty() const { return key_.empty(); }
    bool equals(const BasicPathKey& other) const { return key_ == other.key_; }
    // Strictly below folder, whole components compared; nothing is below an empty key.
    bool under(const BasicPathKey& folder) const { return Under(folder.key_, key_); }
    bool at_or_below(const BasicPathKey& folder) const { return !folder.empty() && (equals(folder) || under(folder)); }
    bool operator==(const BasicPathKey& other) const { return equals(other); }
    bool operator!=(const BasicPathKey& other) const { return !equals(other); }
    bool operator<(const BasicPathKey& other) const { return key_ < other.key_; }

    // The same relations on texts, without building keys.
    static bool Equals(View a, View b) {
        const std::size_t na = Trimmed(a);
        const std::size_t nb = Trimmed(b);
        std::size_t i = 0, j = 0;
        while (i < na && j < nb) {
            if (Next(a, i, na) != Next(b, j, nb)) return false;
        }
        return i == na && j == nb;
    }
    static bool Under(View folder, View path) {
        const std::size_t nf = Trimmed(folder);
        const std::size_t np = Trimmed(path);
        if (nf == 0 || np == 0) return false;
        if (nf == 1 && IsSeparator(folder[0])) return np > 1 && IsSeparator(path[0]);
        std::size_t i = 0, j = 0;
        while (i < nf && j < np) {
            if (Next(folder, i, nf) != Next(path, j, np)) return false;
        }
        // The folder's last component must end where a separator follows in path.
        return i == nf && j < np && IsSeparator(path[j]);
    }
    static bool AtOrBelow(View folder, View path) {
        return Trimmed(folder) != 0 && (Equals(folder, path) || Under(folder, path));
    }

private:
    static bool IsSeparator(Char c) { return c == Char('/') || c == Char('\\'); }
    // The folded character at i, a run of separators read as one "/".
    static Char Next(View s, std::size_t& i, std::size_t end) {
        const Char c = s[i++];
        if (IsSeparator(c)) {
            while (i < end && IsSeparator(s[i])) ++i;
            return Char('/');
        }
        if (c >= Char('A') && c <= Char('Z')) return Char(c - Char('A') + Char('a'));
        return c;
    }
    // The length without closing separators; a path of separators only keeps one.
    static std::size_t Trimmed(View s) {
        std::size_t n = s.size();
        while (n > 1 && IsSeparator(s[n - 1])) --n;
        return n;
    }

    std::basic_string<Char> key_;
};

using PathKey = BasicPathKey<wchar_t>;
using PathKeyA = BasicPathKey<char>;
