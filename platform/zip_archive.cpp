/*
 * Serves whole entries out of a zip archive in memory by giving minizip file callbacks that read
 * the caller's bytes. OpenMemory walks the central directory once, refuses the archive at the
 * first bad entry, and indexes each file under a folded key with its directory position and size.
 * Contains and Read fold the asked name the same way, and Read jumps straight to the stored
 * position. The minizip handle points to the Source, so the Source is made first and freed last.
 */
#include "platform/zip_archive.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace platform {

// The archive's bytes as a stream for minizip.
struct ZipArchive::Source {
    const unsigned char* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
};

namespace {

voidpf OpenSource(voidpf opaque, const void*, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    auto* s = static_cast<ZipArchive::Source*>(opaque);
    s->pos = 0;
    return s;
}

uLong ReadSource(voidpf, voidpf stream, void* buf, uLong size) {
    auto* s = static_cast<ZipArchive::Source*>(stream);
    const std::uint64_t left = s->pos < s->size ? s->size - s->pos : 0;
    const uLong n = static_cast<uLong>(std::min<std::uint64_t>(size, left));
    std::memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return n;
}

uLong WriteSource(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T TellSource(voidpf, voidpf stream) { return static_cast<ZipArchive::Source*>(stream)->pos; }

long SeekSource(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<ZipArchive::Source*>(stream);
    std::uint64_t base = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
        case ZLIB_FILEFUNC_SEEK_CUR: base = s->pos; break;
        case ZLIB_FILEFUNC_SEEK_END: base = s->size; break;
        default: return -1;
    }
    // Testing against size - offset keeps base + offset from wrapping round. With size 100 and pos
    // 90, a relative seek of 20 fails because 90 > 80, while one of 10 lands on 100, the end,
    // where reads give 0 bytes.
    if (offset > s->size || base > s->size - offset) return -1;
    s->pos = base + offset;
    return 0;
}

int CloseSource(voidpf, voidpf) { return 0; }
int ErrorSource(voidpf, voidpf) { return 0; }

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

ZipArchive::ZipArchive() = default;

ZipArchive::~ZipArchive() { Close(); }

void ZipArchive::Close() {
    if (handle_) unzClose(static_cast<unzFile>(handle_));
    handle_ = nullptr;
    source_.reset();
    names_.clear();
    entries_.clear();
}

bool ZipArchive::IsSafeEntryName(const std::string& name) {
    if (name.empty() || name.size() > 1024) return false;
    if (!IsValidUtf8(name)) return false;
    for (char c : name) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
        // negative and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20) return false;
    }
    std::string n = name;
    std::replace(n.begin(), n.end(), '\\', '/');
    if (n[0] == '/') return false;
    if (n.size() >= 2 && n[1] == ':') return false;  // drive letter
    std::size_t start = 0;
    // Checks the name part by part. "ui/icons/a.png" passes with three plain parts; "ui//a.png"
    // stops at the empty second part and "ui/../a.png" at the second part "..".
    for (;;) {
        std::size_t slash = n.find('/', start);
        std::string part = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) {
            // A folder entry ends with "/" and so has an empty last part.
            return part != "." && part != "..";
        }
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
}

// Gives "Skin\A.xml" and "skin/a.xml" the same key, so lookups match either spelling and an
// archive holding both is refused as a duplicate.
std::string ZipArchive::Key(const std::string& name) {
    std::string key = AsciiLower(name);
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

bool ZipArchive::OpenMemory(const void* data, std::size_t size, std::string* error) {
    Close();
    if (!data || size == 0) {
        SetError(error, "empty archive");
        return false;
    }
    source_ = std::make_unique<Source>();
    source_->data = static_cast<const unsigned char*>(data);
    source_->size = size;
    zlib_filefunc64_def funcs{};
    funcs.zopen64_file = OpenSource;
    funcs.zread_file = ReadSource;
    funcs.zwrite_file = WriteSource;
    funcs.ztell64_file = TellSource;
    funcs.zseek64_file = SeekSource;
    funcs.zclose_file = CloseSource;
    funcs.zerror_file = ErrorSource;
    funcs.opaque = source_.get();
    // minizip copies the function table, so the local funcs may go out of scope, but the Source it
    // points to must stay. OpenSource ignores the path "memory".
    unzFile zf = unzOpen2_64("memory", &funcs);
    if (!zf) {
        source_.reset();
        SetError(error, "not a zip archive or cut short");
        return false;
    }
    // Stored before the loop so that Close() in the failure paths below releases the minizip
    // handle too.
    handle_ = zf;
    for (int rc = unzGoToFirstFile(zf); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(zf)) {
        if (rc != UNZ_OK) {
            Close();
            SetError(error, "damaged central directory");
            return false;
        }
        unz_file_info64 info{};
        char name_buf[1100];
        // The buffer is larger than the 1024 bytes IsSafeEntryName allows, so a name that does not
        // fit here would be refused anyway.
        if (unzGetCurrentFileInfo64(zf, &info, name_buf, sizeof name_buf, nullptr, 0, nullptr, 0) != UNZ_OK ||
            info.size_filename >= sizeof name_buf) {
            Close();
            SetError(error, "damaged entry");
            return false;
        }
        // Built from the declared length rather than up to the first zero, so an embedded zero
        // byte stays in the name and IsSafeEntryName refuses it as a control character.
        const std::string name(name_buf, info.size_filename);
        if (!IsSafeEntryName(name)) {
            Close();
            SetError(error, "unsafe entry name: " + name);
            return false;
        }
        if (info.uncompressed_size > kMaxEntrySize) {
            Close();
            SetError(error, "entry too large: " + name);
            return false;
        }
        if (name.back() == '/') continue;  // a folder
        unz64_file_pos pos{};
        if (unzGetFilePos64(zf, &pos) != UNZ_OK) {
            Close();
            SetError(error, "damaged entry");
            return false;
        }
        const std::string key = Key(name);
        if (entries_.count(key)) {
            Close();
            SetError(error, "duplicate entry: " + name);
            return false;
        }
        entries_[key] = Entry{pos.pos_in_zip_directory, pos.num_of_file, info.uncompressed_size};
        names_.push_back(name);
    }
    return true;
}

bool ZipArchive::Contains(const std::string& name) const { return entries_.count(Key(name)) != 0; }

bool ZipArchive::Read(const std::string& name, std::string* bytes, std::string* error) const {
    bytes->clear();
    auto it = entries_.find(Key(name));
    if (it == entries_.end()) {
        SetError(error, "no entry " + name);
        return false;
    }
    // The lookup above needs no lock against other readers, which do not change entries_; from
    // here on the handle's single current entry does change.
    std::lock_guard<std::mutex> l(mu_);
    unzFile zf = static_cast<unzFile>(handle_);
    unz64_file_pos pos{it->second.pos_in_central_dir, it->second.file_number};
    if (unzGoToFilePos64(zf, &pos) != UNZ_OK || unzOpenCurrentFile(zf) != UNZ_OK) {
        SetError(error, "cannot open entry " + name);
        return false;
    }
    // OpenMemory capped the declared size at kMaxEntrySize, 64 MiB, which bounds this allocation.
    // A size of 0 skips the loop and yields an empty string.
    std::string out(static_cast<std::size_t>(it->second.size), '\0');
    std::size_t got = 0;
    bool ok = true;
    while (got < out.size()) {
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(out.size() - got, 1u << 20));
        int n = unzReadCurrentFile(zf, &out[got], chunk);
        // 0 means the data ended before the declared size, a negative number a read or inflate
        // error. Both leave by break, so the entry is still closed below.
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // Data beyond the declared size is damage too.
    char extra;
    if (ok && unzReadCurrentFile(zf, &extra, 1) != 0) ok = false;
    // Closing checks the checksum once the whole entry was read.
    if (unzCloseCurrentFile(zf) != UNZ_OK) ok = false;
    if (!ok) {
        SetError(error, "damaged entry " + name);
        return false;
    }
    *bytes = std::move(out);
    return true;
}

}  // namespace platform
