/*
 * Reads and changes a single-file database through positioned reads and writes on one descriptor.
 * TKvrFileIO holds a TKvrFileStream, which turns failed system calls into exceptions that carry
 * the path and byte range. Changes run between Lock and Unlock: Lock waits for a byte lock and
 * notices foreign changes or a replaced file, WriteBytes marks what was changed, and Commit raises
 * a counter that other processes compare. New structures are appended first and then made visible
 * by a count or directory slot, with Barrier between the two steps. Large sets of reads may go
 * through an io_uring ring, with pread as the fallback.
 */
#include "store/kvr_file_io.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "base/byte_order.h"
#include "base/i18n.h"

namespace kelvoro {

namespace {

// One hook for the whole process, null when none is set. It is only pointed to, so whoever sets it
// must keep it alive until it is replaced or cleared.
TKvrWriteFault* gWriteFault = nullptr;

// Stands in when a TKvrFileIO has no database object, so that Lock can ask for its retry settings
// without a null test at each use.
const TKvrFileIOOwner& DefaultOwner() {
    static const TKvrFileIOOwner owner;
    return owner;
}

// Bytes are tested as unsigned, so the bytes of accented UTF-8 letters (128 and up) pass; as
// signed chars they would be negative and count as control characters.
bool ValidName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c < 32) return false;
    return true;
}

// SHA-1 (FIPS 180-1) of the password bytes; only its text form is ever stored or compared.
std::array<std::uint8_t, 20> Sha1(const std::string& message) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::vector<std::uint8_t> data(message.begin(), message.end());
    // The length must be taken before padding, because the padding makes data longer.
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    // Pads to 56 bytes modulo 64, which leaves 8 for the length. A 55-byte message needs no zeros
    // and fills one block; a 56-byte message becomes 57, is zero-filled to 120 and takes two
    // blocks.
    data.push_back(0x80);
    while (data.size() % 64 != 56) data.push_back(0);
    // The bit length goes in high byte first: i = 7 shifts by 56, i = 0 by nothing.
    for (int i = 7; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    auto rol = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    // Each 64-byte block is mixed into h, so the result of one block is the starting state of the
    // next.
    for (std::size_t off = 0; off < data.size(); off += 64) {
        std::uint32_t w[80];
        for (int t = 0; t < 16; ++t) w[t] = ReadBE32(data.data() + off + 4 * t);
        for (int t = 16; t < 80; ++t) w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            std::uint32_t tmp = rol(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = tmp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<std::uint8_t, 20> out{};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    return out;
}

// Turns each 3 bytes into 4 characters and fills an incomplete last group with '='. A 20-byte
// digest makes 7 groups, the last with only 2 bytes, so the text has 28 characters and ends in one
// '='.
std::string Base64(const std::uint8_t* p, std::size_t n) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= std::uint32_t(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < n ? abc[v & 63] : '=';
    }
    return out;
}

}  // namespace

// NewDatabaseImage stores this text and CheckPassword compares against it. A change to the form
// would make existing enciphered files refuse their correct password.
std::string PasswordDigestText(const std::string& password) {
    auto digest = Sha1(password);
    return Base64(digest.data(), digest.size());
}

// Accepts exactly prefix, six letters or digits, and suffix. RemoveStalePackCopies deletes files
// on the strength of this test, so loosening it would put other files at risk.
bool IsPackCopyName(std::string_view name) {
    constexpr std::size_t kUnique = 6;  // the characters mkstemps puts in
    // The exact length comes first: it keeps the two substr calls and the loop below inside the
    // name and keeps prefix and suffix from overlapping.
    if (name.size() != kPackCopyPrefix.size() + kUnique + kPackCopySuffix.size()) return false;
    if (name.substr(0, kPackCopyPrefix.size()) != kPackCopyPrefix) return false;
    if (name.substr(name.size() - kPackCopySuffix.size()) != kPackCopySuffix) return false;
    for (std::size_t i = kPackCopyPrefix.size(); i < kPackCopyPrefix.size() + kUnique; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Returns how many copies were removed. Directory errors end the scan quietly through ec instead
// of throwing, so a folder that cannot be read gives 0 and does not stop an Open.
int RemoveStalePackCopies(const std::string& folder) {
    int removed = 0;
    std::error_code ec;
    // The parent path of a bare file name is empty, which here means the current folder.
    std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsPackCopyName(name)) continue;
        const std::string path = it->path().string();
        // O_NOFOLLOW refuses a symbolic link of this name, and O_NONBLOCK keeps the open from
        // hanging when the name belongs to a pipe.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // A live pack holds its copy: only a copy nobody holds is taken, and it is removed while
        // taken, so that a pack creating it meanwhile sees its name gone.
        struct stat held {
        }, named{};
        // The order matters: take the lock without waiting, then compare device and inode of the
        // held file with those of the name, and only then unlink. Without the comparison, a file
        // that took over the name after our open could be deleted in place of the one we locked.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
            ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

// -------------------------------------------------------------------------------------------------
// TKvrFileStream

TKvrFileStream::TKvrFileStream(const std::string& path, bool writable, bool exclusive)
    : path_(path), writable_(writable) {
    // O_CLOEXEC keeps the descriptor out of programs started from here; an inherited one would
    // keep the flock held after this stream is closed.
    fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    // Sharing modes: a whole-file flock, independent of the byte lock that serialises writers.
    if (fd_ < 0 || ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        // Saved at once, because the close below may overwrite errno before the message is built.
        const int error = errno;
        const char* operation = fd_ < 0     ? (writable ? "open for writing" : "open")
                                : exclusive ? "lock for this program alone"
                                            : "lock beside other readers";
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw EDatabaseError(FormatText(_("Impossible d'ouvrir le fichier %s"), {path}),
                             {operation, path, SystemErrorText(error)});
    }
    RefreshSize();
}

TKvrFileStream::~TKvrFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

// ByteRange("read", 4, 100) gives "read 4 bytes at 100".
std::string TKvrFileStream::ByteRange(const char* verb, std::size_t count, std::int64_t position) {
    return std::string(verb) + " " + std::to_string(count) + " bytes at " +
           std::to_string(position);
}

// Takes the reason from errno, so it has to be called straight after the failed system call. A
// negative position means that no byte range belongs in the message.
void TKvrFileStream::Fail(const char* message, const char* operation, std::size_t count,
                          std::int64_t position) const {
    // errno first: building the texts below allocates, which may change it.
    const std::string reason = SystemErrorText(errno);
    throw EFileError(FormatText(message, {reason}),
                     {position < 0 ? std::string(operation) : ByteRange(operation, count, position),
                      path_, reason});
}

// Replaces the hook for all streams of the process; nullptr removes it.
void TKvrFileStream::SetWriteFault(TKvrWriteFault* fault) {
    gWriteFault = fault;
}

// Only tells the hook about a rename; the caller does the renaming itself.
void TKvrFileStream::NotifyRename(const std::string& from, const std::string& to) {
    if (gWriteFault) gWriteFault->BeforeRename(from, to);
}

// size_ is a cached value. It goes stale when another process grows the file, which is why Lock
// and CheckRange renew it.
std::int64_t TKvrFileStream::RefreshSize() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) Fail(_("Cannot read file. %s"), "find the size");
    size_ = st.st_size;
    return size_;
}

// Fills the whole buffer or throws. pread may return less than asked, so the loop goes on from
// where it stopped: 100 bytes at 4096 with 60 delivered continues with 40 at 4156. The
// descriptor's own file position is neither used nor moved.
void TKvrFileStream::ReadAt(std::int64_t position, void* buffer, std::size_t count) const {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        ssize_t n = ::pread(fd_, out, count, position);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail(_("Cannot read file. %s"), "read", count, position);
        // Zero means the end of the file, with bytes still wanted. The range in the message is the
        // part still unread, not the original request.
        if (n == 0)
            throw EReadError(_("Stream read error"),
                             {ByteRange("read", count, position) + ", past the end", path_, {}});
        out += n;
        position += n;
        count -= static_cast<std::size_t>(n);
    }
}

// Writes the whole buffer or throws, in which case a first part may already be in the file. The
// hook is told of the full range once, before the first byte goes out.
void TKvrFileStream::WriteAt(std::int64_t position, const void* buffer, std::size_t count) {
    if (count == 0) return;
    if (gWriteFault)
        gWriteFault->BeforeWrite(fd_, position, static_cast<const std::uint8_t*>(buffer), count);
    // Cleared before the write, so that a write which fails halfway still counts as not flushed.
    flushed_ = false;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::int64_t pos = position;
    std::size_t left = count;
    while (left > 0) {
        ssize_t n = ::pwrite(fd_, in, left, pos);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 is treated as a failure too, since repeating it could loop forever.
        if (n <= 0) Fail(_("Cannot write file. %s"), "write", left, pos);
        in += n;
        pos += n;
        left -= static_cast<std::size_t>(n);
    }
    // A write past the old end moves the cached size along, so CheckRange accepts the new bytes
    // without asking the system again.
    if (pos > size_) size_ = pos;
}

namespace {

// A minimal io_uring submission ring for batches of positioned reads. Any failure to set it up or
// to complete a read makes the caller fall back to pread.
class TReadRing {
  public:
    // Sets up the ring and maps its three shared areas. Each early return leaves ok_ false and the
    // destructor releases whatever was obtained by then, so a kernel without io_uring only costs
    // the fallback.
    explicit TReadRing(unsigned entries) {
        io_uring_params p{};
        const long fd = ::syscall(__NR_io_uring_setup, entries, &p);
        if (fd < 0) return;
        fd_ = static_cast<int>(fd);
        // The kernel reports where its arrays begin, and each mapping must reach to the end of the
        // last one. The entry counts are taken from p and not from the argument, because the
        // kernel rounds the requested number up to a power of two.
        sqSize_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
        cqSize_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
        sq_ = ::mmap(nullptr, sqSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                     IORING_OFF_SQ_RING);
        cq_ = ::mmap(nullptr, cqSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                     IORING_OFF_CQ_RING);
        sqesSize_ = p.sq_entries * sizeof(io_uring_sqe);
        sqes_ = ::mmap(nullptr, sqesSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                       IORING_OFF_SQES);
        // Tested after all three calls; the destructor tells mapped areas from MAP_FAILED ones.
        if (sq_ == MAP_FAILED || cq_ == MAP_FAILED || sqes_ == MAP_FAILED) return;
        auto* sq = static_cast<char*>(sq_);
        auto* cq = static_cast<char*>(cq_);
        sqTail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
        // The masks do not change after setup, so they are copied once; heads and tails are shared
        // with the kernel and stay pointers.
        sqMask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
        sqArray_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
        cqHead_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
        cqTail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
        cqMask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
        cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
        entries_ = p.sq_entries;
        ok_ = true;
    }
    // Two states mean there is nothing to unmap: null when the setup call failed, MAP_FAILED when
    // that mapping failed.
    ~TReadRing() {
        if (sqes_ && sqes_ != MAP_FAILED) ::munmap(sqes_, sqesSize_);
        if (cq_ && cq_ != MAP_FAILED) ::munmap(cq_, cqSize_);
        if (sq_ && sq_ != MAP_FAILED) ::munmap(sq_, sqSize_);
        if (fd_ >= 0) ::close(fd_);
    }
    TReadRing(const TReadRing&) = delete;
    TReadRing& operator=(const TReadRing&) = delete;

    bool Ok() const { return ok_; }
    unsigned Entries() const { return entries_; }

    // Reads requests [first, first + n) (n <= Entries()); marks done[i] for every complete read.
    bool Run(int fd, const std::vector<TKvrFileStream::TReadRequest>& requests, std::size_t first,
             unsigned n, std::vector<char>& done) {
        // A plain read is enough, since only this side moves the submission tail.
        unsigned tail = *sqTail_;
        for (unsigned k = 0; k < n; ++k) {
            const auto& r = requests[first + k];
            // The tail counts on without wrapping back and the mask picks the slot: with 256
            // entries and mask 255, tail 300 uses slot 44.
            const unsigned slot = tail & sqMask_;
            io_uring_sqe& sqe = static_cast<io_uring_sqe*>(sqes_)[slot];
            // Slots are used again by later batches, and fields left from an earlier request would
            // be read by the kernel as part of this one.
            std::memset(&sqe, 0, sizeof sqe);
            sqe.opcode = IORING_OP_READ;
            sqe.fd = fd;
            sqe.off = static_cast<std::uint64_t>(r.Position);
            sqe.addr = reinterpret_cast<std::uint64_t>(r.Buffer);
            sqe.len = static_cast<std::uint32_t>(r.Count);
            // Completions may arrive in a different order than the requests, so each carries its
            // index in requests.
            sqe.user_data = first + k;
            sqArray_[slot] = slot;
            ++tail;
        }
        // The release store publishes the filled entries before the new tail; otherwise the kernel
        // could take an entry that is not complete yet.
        __atomic_store_n(sqTail_, tail, __ATOMIC_RELEASE);
        unsigned submitted = 0, completed = 0;
        // Runs until n completions have been counted. Failed and short reads count here too, as
        // they need no more waiting.
        while (completed < n) {
            // The kernel may take fewer entries than offered, so the rest is offered again. Once
            // everything is submitted this is 0 and the call only waits.
            const unsigned toSubmit = n - submitted;
            const long rc = ::syscall(__NR_io_uring_enter, fd_, toSubmit, n - completed,
                                      IORING_ENTER_GETEVENTS, nullptr, 0);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            submitted += static_cast<unsigned>(rc);
            unsigned head = *cqHead_;
            // The acquire load pairs with the kernel's store of the tail, so the completion
            // entries up to it can be read.
            const unsigned cqTail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
            while (head != cqTail) {
                const io_uring_cqe& cqe = cqes_[head & cqMask_];
                const std::size_t i = static_cast<std::size_t>(cqe.user_data);
                // res is the number of bytes read or a negative error. A short read is left
                // unmarked, and ReadScattered then repeats it with ReadAt.
                if (i < requests.size() && cqe.res == static_cast<std::int32_t>(requests[i].Count))
                    done[i] = 1;
                ++head;
                ++completed;
            }
            // Moving the head hands the slots back to the kernel, so it happens only after the
            // entries have been read.
            __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
            // Nothing taken and nothing finished: stop here instead of spinning.
            if (rc == 0 && submitted < n && completed == 0) return false;
        }
        return true;
    }

  private:
    // -1 when the setup call failed.
    int fd_ = -1;
    bool ok_ = false;
    unsigned entries_ = 0;
    // Start of the three mapped areas, null until mapping is tried. The pointers further down lead
    // into them and are valid only as long as the mappings.
    void* sq_ = nullptr;
    void* cq_ = nullptr;
    void* sqes_ = nullptr;
    std::size_t sqSize_ = 0, cqSize_ = 0, sqesSize_ = 0;
    unsigned* sqTail_ = nullptr;
    unsigned sqMask_ = 0;
    unsigned* sqArray_ = nullptr;
    unsigned* cqHead_ = nullptr;
    unsigned* cqTail_ = nullptr;
    unsigned cqMask_ = 0;
    io_uring_cqe* cqes_ = nullptr;
};

}  // namespace

// Gives the same result as calling ReadAt for each request. The ring is only a faster way:
// whatever it does not mark as done is read by the last loop.
void TKvrFileStream::ReadScattered(const std::vector<TReadRequest>& requests) const {
    std::vector<char> done(requests.size(), 0);
    // A ring pays off from a few dozen reads on; short requests for small tables go one by one.
    if (requests.size() >= 64) {
        TReadRing ring(256);
        if (ring.Ok()) {
            for (std::size_t first = 0; first < requests.size();) {
                // With 256 entries, 600 requests go out as batches of 256, 256 and 88.
                const unsigned n = static_cast<unsigned>(
                    std::min<std::size_t>(ring.Entries(), requests.size() - first));
                // A failed batch ends the use of the ring; marks already set stay valid.
                if (!ring.Run(fd_, requests, first, n, done)) break;
                first += n;
            }
        }
    }
    // Also raises the errors: a request that failed in the ring fails again in ReadAt, which names
    // its byte range and reason.
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (!done[i]) ReadAt(requests[i].Position, requests[i].Buffer, requests[i].Count);
}

// Waits until the file is on the disk. A hook whose BeforeSync returns false suppresses the system
// call, and the sync then counts as done.
void TKvrFileStream::Flush() {
    if ((!gWriteFault || gWriteFault->BeforeSync(fd_)) && ::fsync(fd_) != 0)
        Fail(_("Cannot write file. %s"), "flush to the disk (fsync)");
    flushed_ = true;
}

// Unlike Flush it uses fdatasync, which may leave out details such as file times that are not
// needed to read the data back, and it leaves flushed_ as it was.
void TKvrFileStream::Sync() {
    if ((!gWriteFault || gWriteFault->BeforeSync(fd_)) && ::fdatasync(fd_) != 0)
        Fail(_("Cannot write file. %s"), "flush to the disk (fdatasync)");
}

// -------------------------------------------------------------------------------------------------
// Field buffers

void TFieldBuffers::Add(void* buffer, std::uint8_t fieldType, int fieldSize) {
    // The item only points to the caller's memory, which must outlive it.
    auto item = std::make_unique<TFieldBufferItem>();
    item->FieldType = fieldType;
    item->FieldSize = fieldSize;
    // The field type decides what buffer is taken for: a blob-like type needs a TOptimBlobStream,
    // another type plain bytes. A mismatch is not noticed here, because the pointer is untyped.
    if (IsBlobLike(*item))
        item->Blob = static_cast<TOptimBlobStream*>(buffer);
    else
        item->Buffer = static_cast<std::uint8_t*>(buffer);
    items_.push_back(std::move(item));
}

// Makes an item that holds its own zeroed bytes or empty stream. The item lives on the heap, so
// the returned reference stays good when more items are added.
TFieldBufferItem& TFieldBuffers::AddOwned(std::uint8_t fieldType, int fieldSize) {
    auto item = std::make_unique<TFieldBufferItem>();
    item->FieldType = fieldType;
    item->FieldSize = fieldSize;
    item->OwnsBuffer = true;
    if (IsBlobLike(*item)) {
        item->OwnedBlob = std::make_unique<TOptimBlobStream>();
        item->Blob = item->OwnedBlob.get();
    } else {
        // A negative size is treated as 0.
        item->OwnedBytes.assign(static_cast<std::size_t>(fieldSize > 0 ? fieldSize : 0), 0);
        item->Buffer = item->OwnedBytes.data();
    }
    items_.push_back(std::move(item));
    return *items_.back();
}

// These type codes keep their value in a stream, the others in plain bytes. Add, AddOwned and
// ValueText pick Blob or Buffer by this test, so they must go on agreeing on it.
bool IsBlobLike(const TFieldBufferItem& item) {
    return (item.FieldType >= 15 && item.FieldType <= 21) || item.FieldType == 30 ||
           item.FieldType == 31;
}

// Text of a value for display. A missing buffer, a type without a case below and an exception on
// the way all give an empty text.
std::string ValueText(const TFieldBufferItem& item) {
    try {
        if (IsBlobLike(item)) {
            if (!item.Blob) return {};
            const TMemoryStream& s = item.Blob->Content();
            return GetText(s.Data(), s.Size());
        }
        const std::uint8_t* p = item.Buffer;
        if (!p) return {};
        auto i16 = [&] { return static_cast<std::int16_t>(ReadLE16(p)); };
        auto f64 = [&] {
            // Copied bytewise, since a field inside a record buffer need not be aligned for a
            // double.
            double d;
            std::memcpy(&d, p, 8);
            return d;
        };
        auto i64 = [&] {
            std::int64_t v;
            std::memcpy(&v, p, 8);
            return v;
        };
        char text[64];
        // Turns a day number and milliseconds into seconds since 1970 and formats them. gmtime_r
        // applies no time zone, so a stored date cannot shift by a day. Day 719164 with 0 ms gives
        // 86400 seconds, which is 2 January 1970.
        auto dateText = [&](double days, double ms, const char* fmt) {
            // Day 1 is 1 January of year 1; 719163 is 1 January 1970.
            std::time_t t = static_cast<std::time_t>((days - 719163.0) * 86400.0 + ms / 1000.0);
            std::tm tm{};
            gmtime_r(&t, &tm);
            std::strftime(text, sizeof text, fmt, &tm);
            return std::string(text);
        };
        switch (item.FieldType) {
            case ftString:
            case ftFixedChar:
                return GetText(p, static_cast<std::size_t>(item.FieldSize));
            case ftSmallint:
                return std::to_string(i16());
            case ftWord:
                return std::to_string(ReadLE16(p));
            case ftInteger:
            case ftAutoInc:
                return std::to_string(GetI32(p));
            case ftLargeint:
                return std::to_string(i64());
            case ftBoolean:
                // The value takes two bytes, and a bit set in either one makes it true.
                return (p[0] | p[1]) != 0 ? _("Vrai") : _("Faux");
            case ftFloat:
            case ftCurrency:
                std::snprintf(text, sizeof text, "%.15g", f64());
                return text;
            case ftDate:
                return dateText(GetI32(p), 0, "%x");
            case ftTime:
                // A time is a count of milliseconds. The fixed day stands for second 0, so 3661000
                // ms becomes 3661 seconds and shows as 01:01:01 in a 24-hour locale.
                return dateText(719163, GetI32(p), "%X");
            case ftDateTime: {
                double v = f64();
                // The value is milliseconds in the same day count. 62135686800000 splits into day
                // 719163 and a rest of 3600000 ms, that is 1 January 1970 at one o'clock. floor
                // keeps the rest from going negative.
                double days = std::floor(v / 86400000.0);
                return dateText(days, v - days * 86400000.0, "%x %X");
            }
            default:
                return {};
        }
    } catch (const std::exception&) {
        return {};
    }
}

// -------------------------------------------------------------------------------------------------
// TKvrFileIO

TKvrFileIO::TKvrFileIO(TKvrFileIOOwner* database)
    : Database(database), CompressMgr(this), EncryptMgr(this) {
    // Starting values only: Open replaces both with its arguments, while CreateDatabase can run
    // before an Open and looks at MediumType.
    if (Database) {
        MediumType = Database->MediumType();
        Exclusive = Database->Exclusive();
    }
}

// Closing here abandons a batch that is still open; it does not finish it.
TKvrFileIO::~TKvrFileIO() {
    Close();
}

// Does not return, so the lines after a failed check can rely on the check having passed.
void TKvrFileIO::Corrupt() const {
    throw EDatabaseError(FormatText(_("Database file '%s' is corrupt"), {FileName}));
}

void TKvrFileIO::Open(const std::string& fileName, TKvrMediumType mediumType, bool readOnly,
                      bool exclusive) {
    // A second Open is ignored, even with another name or other modes; Close has to come first.
    if (IsOpen()) return;
    MediumType = mediumType;
    ReadOnly = readOnly;
    Exclusive = exclusive;
    // Named memory streams are not supported here.
    if (mediumType != mtDisk)
        throw EDatabaseError(FormatText(_("Invalid database name '%s'"), {fileName}));
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // st was zeroed, so a mode of 0 means that stat itself failed and errno holds the reason.
        const std::string reason = S_ISDIR(st.st_mode) ? "it is a folder"
                                   : st.st_mode != 0   ? "it is not a regular file"
                                                       : SystemErrorText(errno);
        throw EDatabaseError(FormatText(_("Impossible d'ouvrir le fichier %s"), {fileName}),
                             {"open", fileName, reason});
    }
    {
        // The probe ends with this block. Its shared flock would otherwise stand in the way of the
        // exclusive one asked for below, because locks of two separate opens conflict even within
        // one process.
        TKvrFileStream probe(fileName, false, false);
        std::uint8_t head[kvr::kFileHeaderSize] = {};
        // A file shorter than the header is read only as far as it goes, so it is reported as not
        // valid and not as a read error.
        std::size_t have =
            static_cast<std::size_t>(std::min<std::int64_t>(probe.Size(), kvr::kFileHeaderSize));
        probe.ReadAt(0, head, have);
        if (have < kvr::kFileHeaderSize || GetText(head, kvr::kSignatureSize) != kvr::kSignature)
            throw EDatabaseError(
                FormatText(_("Database file '%s' is not a valid KvrDB file"), {fileName}));
        std::string version = GetText(head + kvr::kVersionOffset, kvr::kVersionSize);
        if (version == "1.00") throw EDatabaseError(_("Version 1.00 is not compatible"));
        // Versions are compared as text, character by character.
        if (version > kvr::kVersion)
            throw EDatabaseError(_("Version of database file is too High"));
    }
    // Noted apart from ReadOnly: the caller may ask for writing and still get a read-only stream
    // when the file permissions forbid it.
    FileReadOnly = ::access(fileName.c_str(), W_OK) != 0;
    // Opened into a local first, so that a failure leaves FileName and Stream as they were.
    auto stream =
        std::make_unique<TKvrFileStream>(fileName, !(FileReadOnly || ReadOnly), Exclusive);
    FileName = fileName;
    Stream = std::move(stream);
    // A writer cleans up after packs that were stopped before their rename.
    const std::filesystem::path opened(fileName);
    // Opening a pack copy itself does not start the clean-up.
    if (Stream->Writable() && !IsPackCopyName(opened.filename().string()))
        RemoveStalePackCopies(opened.parent_path().string());
    try {
        if (Stream->Size() < kvr::kFixedAreaSize || Stream->Size() > kvr::kMaxFileSize) Corrupt();
        // The options come before the codec setup, since the cipher mode and the other settings
        // below are taken from the file.
        ReadOptionsBlock(DBOptions.data());
        if (CompressBlob()) {
            CompressMgr.SetAlgoName(CompressAlgoName());
            if (TDataProcessAlgo* algo = CompressMgr.Algo()) {
                // The handler looks at Database on each call and stays silent without one. It
                // captures this, so it must not be called after this object is gone.
                algo->OnEncodeProgress = [this](TKvrFileIO*, int p) {
                    if (Database) Database->CompressProgress(p);
                };
                algo->OnDecodeProgress = [this](TKvrFileIO*, int p) {
                    if (Database) Database->UncompressProgress(p);
                };
            }
        }
        if (Encrypt()) {
            // Only algorithm and mode are set here; the key material follows when CheckPassword
            // accepts a password.
            EncryptMgr.SetAlgoName(EncryptAlgoName());
            EncryptMgr.SetMode(DBOptions[kvr::kOptEncryptMode]);
        }
        ReadTableDirectory();
        // The starting point for noticing foreign changes: Lock and LooksUnchanged compare the
        // file with these two values.
        lastSeen_ = Stamp();
        lastCounter_ = ReadChangeCounter();
        uncommitted_ = false;
    } catch (...) {
        // Whatever fails after the stream was stored, the object ends up closed and can be opened
        // again.
        Close();
        throw;
    }
}

// The order counts: the batch is dropped while the file is still open, then the nesting is cleared
// so that one Unlock really lets go, and the stream goes last because Unlock needs its descriptor.
void TKvrFileIO::Close() {
    if (inBatch_) AbandonBatch();
    lockDepth_ = 0;
    if (locked_) Unlock();
    Stream.reset();
}

void TKvrFileIO::Flush() {
    if (Stream) Stream->Flush();
}

// Collects what can tell one state of the file from another: size, both times and inode. Without a
// stream, or when fstat fails, a default stamp comes back.
TKvrFileIO::TFileStamp TKvrFileIO::Stamp() const {
    struct stat st {};
    if (!Stream || ::fstat(Stream->Handle(), &st) != 0) return {};
    TFileStamp s;
    s.Size = st.st_size;
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
    s.MTimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.CTimeNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s.Inode = st.st_ino;
    // With the times held at 0, a change that keeps the size can only be seen through the change
    // counter.
    if (gWriteFault && gWriteFault->FreezeTimestamps()) s.MTimeNs = s.CTimeNs = 0;
    return s;
}

// Goes to the file on each call; the last known value is kept apart in lastCounter_ so that the
// two can be compared.
std::uint32_t TKvrFileIO::ReadChangeCounter() const {
    std::uint8_t bytes[4];
    Stream->ReadAt(kvr::kChangeCounterOffset, bytes, sizeof bytes);
    return static_cast<std::uint32_t>(GetI32(bytes));
}

// A cheap look without taking the lock, so it is only a hint: another process can write right
// after it. With no open file there is nothing to re-read, which counts as unchanged.
bool TKvrFileIO::LooksUnchanged() {
    if (!Stream) return true;
    try {
        return Stamp() == lastSeen_ && ReadChangeCounter() == lastCounter_;
    } catch (const Exception&) {
        return false;  // the locked look that follows reports it
    }
}

// Announces finished changes by raising the counter in the file. It does nothing inside a batch,
// without unannounced writes or on a read-only stream. It must run under the lock: lastCounter_
// was brought up to date there, and two writers starting from the same value would announce only
// one change.
void TKvrFileIO::Commit() {
    if (inBatch_ || !uncommitted_ || !Stream || !Stream->Writable()) return;
    std::uint8_t bytes[4];
    // From 41 the file gets 42. After the largest 32-bit value it starts again at 0, which does no
    // harm because readers test for a difference and not for a larger number.
    PutI32(bytes, static_cast<std::int32_t>(lastCounter_ + 1));
    // Goes past WriteBytes on purpose of the flags: that would set uncommitted_ again. unsynced_
    // is therefore set by hand below.
    Stream->WriteAt(kvr::kChangeCounterOffset, bytes, sizeof bytes);
    ++lastCounter_;
    uncommitted_ = false;
    unsynced_ = true;
    Barrier();
}

// Bytes written before this call reach the disk before those written after it, which the
// append-then-publish order depends on. With SyncWrites off it does nothing. If Sync throws,
// unsynced_ stays set and the next call tries again.
void TKvrFileIO::Barrier() {
    if (!SyncWrites || !unsynced_ || !Stream) return;
    Stream->Sync();
    unsynced_ = false;
}

// Holds the lock until EndBatch or AbandonBatch, so each BeginBatch needs one of them.
void TKvrFileIO::BeginBatch() {
    if (inBatch_) throw GeneralError("begin a batch of writes inside another", FileName);
    Lock();
    // Set only once the lock is held; a Lock that throws leaves no half-open batch behind.
    inBatch_ = true;
}

void TKvrFileIO::EndBatch() {
    if (!inBatch_) return;
    // Cleared first, because Commit returns at once while a batch is open.
    inBatch_ = false;
    try {
        // Everything the batch wrote is durable before the totals that make it visible.
        Barrier();
        // Parts commit in the order in which they first registered, and the change counter follows
        // after all of them.
        for (TKvrDeferredCommit* part : deferred_) part->CommitDeferred();
        deferred_.clear();
        Commit();
    } catch (...) {
        // When one step fails, every part is told to abandon, including those that had committed
        // already, before the lock is released and the error passed on.
        for (TKvrDeferredCommit* part : deferred_) part->AbandonDeferred();
        deferred_.clear();
        Unlock();
        throw;
    }
    Unlock();
}

// Tells the parts to drop their pending totals. Bytes already written stay in the file, and when
// Unlock releases the lock it still raises the counter for them.
void TKvrFileIO::AbandonBatch() {
    if (!inBatch_) return;
    inBatch_ = false;
    for (TKvrDeferredCommit* part : deferred_) part->AbandonDeferred();
    deferred_.clear();
    Unlock();
}

// A part is listed once, however often it defers. Only its address is kept, so it has to live
// until the batch ends.
void TKvrFileIO::DeferCommit(TKvrDeferredCommit& part) {
    if (std::find(deferred_.begin(), deferred_.end(), &part) == deferred_.end())
        deferred_.push_back(&part);
}

// Tries without waiting for a lock on the one byte at offset 1. This kind of lock belongs to the
// open file and not to the process, so two streams in one process exclude each other as well.
bool TKvrFileIO::TryLock() {
    struct flock fl {};
    // A write lock needs a writable descriptor. Read-only streams therefore take a read lock,
    // which they can share with each other but not with a writer.
    fl.l_type = Stream->Writable() ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 1;
    return ::fcntl(Stream->Handle(), F_OFD_SETLK, &fl) == 0;
}

// Can be nested: lockDepth_ counts the calls beyond the first. After three Lock calls it is 2, two
// Unlock calls bring it to 0 and the third releases the file.
void TKvrFileIO::Lock() {
    if (MediumType != mtDisk || !IsOpen()) return;
    if (locked_) {
        ++lockDepth_;
        return;
    }
    const TKvrFileIOOwner& owner = Database ? *Database : DefaultOwner();
    const int retries = std::max(0, owner.LockRetryCount());
    const int wait = std::max(0, owner.LockWaitTime());
    for (int failed = 0; !TryLock();) {
        ++failed;
        // 0 retries means waiting without limit. With 20 retries and 100 ms, the 21st failed try
        // gives up after 20 pauses, about 2 seconds.
        if (retries != 0 && failed > retries) throw EDatabaseError(_("Wait for unlock time out"));
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    locked_ = true;
    // Both flags describe the period under this lock and start afresh with it.
    wroteWhileLocked_ = false;
    uncommitted_ = false;
    // Another process may have written since we last held the lock. Its change counter tells even
    // when size and file times stayed the same; the stamp tells for writers that do not count.
    TFileStamp now = Stamp();
    std::uint32_t counter = lastCounter_;
    try {
        counter = ReadChangeCounter();
    } catch (...) {
        // The caller gets an exception and will not call Unlock, so the lock is given back here.
        Unlock();
        throw;
    }
    if (!(now == lastSeen_) || counter != lastCounter_) {
        // Goes up once per noticed change, however many writes lie behind it.
        ++changeGeneration_;
        lastSeen_ = now;
        lastCounter_ = counter;
    }
    // The stamp already holds the size, so a second fstat is needed only when taking the stamp
    // failed.
    if (now.Size >= 0)
        Stream->NoteSize(now.Size);
    else
        Stream->RefreshSize();
    // Checked with the lock held, because a pack may have renamed its new file into place while we
    // were waiting. Work on the old file would be lost, as its name now leads elsewhere. The
    // separate exception type lets callers reopen and try again.
    if (FileReplaced()) {
        Unlock();
        throw EKvrFileReplaced(FormatText(_("Database file '%s' was replaced"), {FileName}));
    }
}

// Compares the open file with the one its name leads to now. A name that cannot be looked up
// counts as replaced, while a failing fstat on our own descriptor does not.
bool TKvrFileIO::FileReplaced() const {
    if (!Stream || MediumType != mtDisk) return false;
    struct stat held {
    }, named{};
    if (::fstat(Stream->Handle(), &held) != 0) return false;
    if (::stat(FileName.c_str(), &named) != 0) return true;
    return held.st_dev != named.st_dev || held.st_ino != named.st_ino;
}

void TKvrFileIO::Unlock() {
    if (MediumType != mtDisk || !IsOpen() || !locked_) return;
    // An inner Unlock only lowers the count; announcing the change and releasing are left to the
    // outermost one.
    if (lockDepth_ > 0) {
        --lockDepth_;
        return;
    }
    try {
        Commit();
    } catch (const Exception&) {
        // The change itself is written; another process then sees it by size or times alone.
    }
    // Taken after Commit, whose counter write changes the file times too. Without it the next Lock
    // would take our own writes for those of another process.
    if (wroteWhileLocked_) lastSeen_ = Stamp();
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 1;
    ::fcntl(Stream->Handle(), F_OFD_SETLK, &fl);
    locked_ = false;
}

// A file that is not enciphered accepts whatever is given, a closed one nothing. EncryptMgr gets
// the password only after it matched, so a wrong try leaves its previous state alone.
bool TKvrFileIO::CheckPassword(const std::string& password) {
    if (!IsOpen()) return false;
    if (!Encrypt()) return true;
    std::string stored = GetText(&DBOptions[kvr::kOptPasswordDigest], kvr::kPasswordDigestSize);
    if (stored != PasswordDigestText(password)) return false;
    EncryptMgr.SetPassword(password);
    return true;
}

// A range may end exactly at the end of the file: with 1000 bytes, 100 at 900 pass, while 100 at
// 901 make it look at the real size and then report corruption.
void TKvrFileIO::CheckRange(std::int64_t position, std::int64_t count) {
    if (!Stream || position < 0 || count < 0) Corrupt();
    if (position + count > Stream->Size()) {
        // Another process may have grown the file since we looked.
        Stream->RefreshSize();
        if (position + count > Stream->Size()) Corrupt();
    }
}

void TKvrFileIO::ReadBytes(void* buffer, std::int64_t position, std::size_t count) {
    CheckRange(position, static_cast<std::int64_t>(count));
    Stream->ReadAt(position, buffer, count);
}

void TKvrFileIO::WriteBytes(const void* buffer, std::int64_t position, std::size_t count) {
    if (!Stream) throw GeneralError("write to a file that is not open", FileName);
    // Checked before the flags are set, so a refused write leaves no trace. Offsets are stored in
    // 4 bytes, which is why the file has a largest size.
    if (position < 0 || position + static_cast<std::int64_t>(count) > kvr::kMaxFileSize)
        throw GeneralError("write " + std::to_string(count) + " bytes at " +
                               std::to_string(position) + " (beyond the largest file)",
                           FileName);
    // The flags are set before the write, so that one which fails halfway is still announced and
    // synced. Unlock reads the first to renew its stamp, Commit the second, Barrier the third.
    wroteWhileLocked_ = true;
    uncommitted_ = true;
    unsynced_ = true;
    Stream->WriteAt(position, buffer, count);
}

// The block holds the comment first and the extension data behind it, so a change to one has to
// read and write back both.
void TKvrFileIO::ReadCommentBlock(std::uint8_t* buffer) {
    ReadBytes(buffer, kvr::kCommentBlockOffset, kvr::kCommentBlockSize);
}
void TKvrFileIO::WriteCommentBlock(const std::uint8_t* buffer) {
    WriteBytes(buffer, kvr::kCommentBlockOffset, kvr::kCommentBlockSize);
}
void TKvrFileIO::ReadOptionsBlock(std::uint8_t* buffer) {
    ReadBytes(buffer, kvr::kOptionsOffset, kvr::kOptionsSize);
}

void TKvrFileIO::ReadTableDirectory() {
    // Read into a local, so that a bad count leaves the directory in memory as it was.
    std::array<std::uint8_t, kvr::kDirectorySize> dir{};
    ReadBytes(dir.data(), kvr::kDirectoryOffset, kvr::kDirectorySize);
    std::int32_t count = GetI32(dir.data());
    if (count < 0 || count > kvr::kMaxTables) Corrupt();
    Directory = dir;
}

void TKvrFileIO::WriteTableDirectory() {
    WriteBytes(Directory.data(), kvr::kDirectoryOffset, kvr::kDirectorySize);
}

// Works on the directory in memory, which must have been read before. The table count is in bytes
// 0 to 3 and the slot of table t begins at 8 + 4t, so table 2 is found at byte 16.
std::int32_t TKvrFileIO::TableHeaderOffset(int tableIdx) const {
    if (tableIdx < 0 || tableIdx >= TableCount())
        throw GeneralError("find the header of table " + std::to_string(tableIdx) + " of " +
                               std::to_string(TableCount()),
                           FileName);
    return GetI32(&Directory[8 + 4 * static_cast<std::size_t>(tableIdx)]);
}

void TKvrFileIO::ReadTableHeader(int tableIdx, TTableHeader& header) {
    std::int32_t offset = TableHeaderOffset(tableIdx);
    // Tables are appended behind the fixed area, so a smaller offset cannot lead to a header.
    if (offset < kvr::kFixedAreaSize) Corrupt();
    ReadBytes(header.Bytes.data(), offset, kvr::kTableHeaderSize);
}

void TKvrFileIO::WriteTableHeader(int tableIdx, const TTableHeader& header) {
    WriteBytes(header.Bytes.data(), TableHeaderOffset(tableIdx), kvr::kTableHeaderSize);
}

void TKvrFileIO::ReadTab(std::int32_t firstBlock, std::int32_t total, std::int32_t itemSize,
                         TIntegerAry& blockOffsets, std::vector<std::uint8_t>& items) {
    // Collects a chain of blocks into one unbroken run of items. Each block is a 4-byte link to
    // the next, followed by room for kItemsPerBlock items. When it throws, both outputs may be
    // partly filled.
    blockOffsets.clear();
    items.clear();
    if (total < 0) Corrupt();
    if (total == 0) return;
    // Rounds up, so one item more than fills a block needs a second block. The 64-bit type keeps
    // the addition from overflowing for a total near the 32-bit limit.
    const std::int64_t blocks =
        (std::int64_t{total} + kvr::kItemsPerBlock - 1) / kvr::kItemsPerBlock;
    const std::int64_t blockSize = 4 + std::int64_t{kvr::kItemsPerBlock} * itemSize;
    // The blocks must fit in the file before anything is allocated for them.
    if (blocks * blockSize > Stream->Size()) Corrupt();
    blockOffsets.reserve(static_cast<std::size_t>(blocks));
    items.resize(static_cast<std::size_t>(total) * static_cast<std::size_t>(itemSize));
    std::int64_t block = firstBlock;
    std::int32_t read = 0;
    while (read < total) {
        // Blocks are appended as the tab grows, so each lies behind the end of the one before: a
        // link back (a loop) would hand out other records' items. Each block lies whole inside the
        // file, its unused items too, or later appends would land where the file ends.
        if (block < kvr::kFixedAreaSize) Corrupt();
        if (!blockOffsets.empty() && block < std::int64_t{blockOffsets.back()} + blockSize)
            Corrupt();
        // The last block may be only partly used, and just its used items are copied.
        std::int32_t n = std::min(total - read, kvr::kItemsPerBlock);
        CheckRange(block, blockSize);
        blockOffsets.push_back(static_cast<std::int32_t>(block));
        std::uint8_t next[4];
        Stream->ReadAt(block, next, 4);
        Stream->ReadAt(block + 4, items.data() + static_cast<std::size_t>(read) * itemSize,
                       static_cast<std::size_t>(n) * itemSize);
        read += n;
        // The link of the last block is read as well but not followed, since the loop ends once
        // total items are there.
        block = GetI32(next);
    }
}

void TKvrFileIO::ReadRecordTab(const TTableHeader& header, TRecordTabItems& items,
                               TIntegerAry& blockOffsets) {
    std::vector<std::uint8_t> raw;
    ReadTab(header.RecTabOffset(), header.RecordTotal(), kvr::kRecTabItemSize, blockOffsets, raw);
    items.resize(raw.size() / kvr::kRecTabItemSize);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // An item is a 4-byte data offset followed by the deleted mark. Deleted records stay in
        // the list, so positions still match record places.
        items[i].DataOffset = GetI32(&raw[i * kvr::kRecTabItemSize]);
        items[i].Deleted = raw[i * kvr::kRecTabItemSize + 4];
    }
}

void TKvrFileIO::ReadIndexTab(const TTableHeader& header, int indexIdx, TIntegerAry& blockOffsets,
                              TIndexTabItems& items) {
    std::vector<std::uint8_t> raw;
    ReadTab(header.IndexTabOffset(indexIdx), header.RecordTotal(), kvr::kIndexTabItemSize,
            blockOffsets, raw);
    items.resize(raw.size() / kvr::kIndexTabItemSize);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // An index item is a record number followed by the link to the next item, 4 bytes each.
        items[i].RecordNo = GetI32(&raw[i * kvr::kIndexTabItemSize]);
        items[i].Next = GetI32(&raw[i * kvr::kIndexTabItemSize + 4]);
    }
}

// Reads the item, changes only the mark at byte 4 and writes it back, so the data offset survives.
// It neither locks nor commits; the caller does both.
void TKvrFileIO::MarkRecordDeleted(std::int64_t itemPos) {
    std::uint8_t item[kvr::kRecTabItemSize];
    ReadBytes(item, itemPos, sizeof item);
    item[4] = 1;
    WriteBytes(item, itemPos, sizeof item);
}

// Reads one header per table, in the order of the directory in memory.
void TKvrFileIO::GetTableNames(std::vector<std::string>& list) {
    list.clear();
    TTableHeader header;
    for (int t = 0; t < TableCount(); ++t) {
        ReadTableHeader(t, header);
        list.push_back(header.TableName());
    }
}

// Gives the place in the directory or -1. The place holds only until a table before it is deleted,
// because DeleteTable moves the later ones down.
int TKvrFileIO::FindTable(const std::string& name) {
    TTableHeader header;
    for (int t = 0; t < TableCount(); ++t) {
        ReadTableHeader(t, header);
        if (SameName(header.TableName(), name)) return t;
    }
    return -1;
}

// Renews only the table count from the file and not the slots, so the directory must be current
// already; CreateTable reads it whole just before.
bool TKvrFileIO::TableExists(const std::string& name) {
    std::uint8_t count[4];
    ReadBytes(count, kvr::kDirectoryOffset, 4);
    std::int32_t n = GetI32(count);
    if (n < 0 || n > kvr::kMaxTables) Corrupt();
    PutI32(&Directory[0], n);
    return FindTable(name) >= 0;
}

int TKvrFileIO::FieldIndexOf(const TTableHeader& header, const std::string& name) {
    // The clamp keeps a damaged count from leading the loop past the field slots of the header.
    int n = std::clamp(header.FieldCount(), 0, kvr::kMaxFields);
    for (int k = 0; k < n; ++k)
        if (SameName(header.Field(k).FieldName, name)) return k;
    return -1;
}

bool TKvrFileIO::IndexNameExists(const TTableHeader& header, const std::string& name) {
    int n = std::clamp(header.IndexCount(), 0, kvr::kMaxIndexes);
    for (int i = 0; i < n; ++i)
        if (SameName(header.Index(i).IndexName, name)) return true;
    return false;
}

// Only matters when the new index is to be primary itself: without tiPrimary in options the answer
// is false, whatever the table has.
bool TKvrFileIO::PrimaryIndexExists(const TTableHeader& header, TTDIndexOptions options) {
    if (!(options & tiPrimary)) return false;
    int n = std::clamp(header.IndexCount(), 0, kvr::kMaxIndexes);
    for (int i = 0; i < n; ++i)
        if (header.Index(i).Options & tiPrimary) return true;
    return false;
}

std::vector<std::uint8_t> TKvrFileIO::NewDatabaseImage(
    bool compressBlob, std::uint8_t compressLevel, const std::string& compressAlgoName,
    bool encrypt, const std::string& encryptAlgoName, const std::string& password, bool crcCheck) {
    // Starts as zeros, which leaves the directory with a table count of 0 and the change counter
    // at 0.
    std::vector<std::uint8_t> file(kvr::kFixedAreaSize, 0);
    std::memcpy(file.data(), kvr::kSignature.data(), kvr::kSignature.size());
    std::memcpy(file.data() + kvr::kVersionOffset, kvr::kVersion.data(), kvr::kVersion.size());
    // The empty comment is enciphered as well, because GetComments deciphers the area whenever the
    // file is marked as enciphered.
    if (encrypt)
        EncryptBuffer(file.data() + kvr::kCommentBlockOffset, kvr::kCommentSize, encryptAlgoName,
                      password, 0);
    std::uint8_t* opt = file.data() + kvr::kOptionsOffset;
    std::mt19937 random(
        static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> fill(20, 122);
    for (int i = 0; i < kvr::kRandomFillSize; ++i)
        opt[kvr::kOptRandomFill + i] = static_cast<std::uint8_t>(fill(random));
    opt[kvr::kOptCompressBlob] = compressBlob ? 1 : 0;
    opt[kvr::kOptCompressLevel] = compressLevel;
    PutText(opt + kvr::kOptCompressAlgoName, kvr::kAlgoNameSize, compressAlgoName);
    opt[kvr::kOptEncrypt] = encrypt ? 1 : 0;
    opt[kvr::kOptEncryptMode] = 0;
    PutText(opt + kvr::kOptEncryptAlgoName, kvr::kAlgoNameSize, encryptAlgoName);
    // Stored without encryption too; CheckPassword then accepts before it looks at the digest.
    PutText(opt + kvr::kOptPasswordDigest, kvr::kPasswordDigestSize, PasswordDigestText(password));
    opt[kvr::kOptCrcCheck] = crcCheck ? 1 : 0;
    return file;
}

// Reports failures as false and does not throw; a failed try leaves an existing file of that name
// in place.
bool TKvrFileIO::CreateDatabase(const std::string& fileName, bool compressBlob,
                                std::uint8_t compressLevel, const std::string& compressAlgoName,
                                bool encrypt, const std::string& encryptAlgoName,
                                const std::string& password, bool crcCheck) {
    try {
        const std::vector<std::uint8_t> file =
            NewDatabaseImage(compressBlob, compressLevel, compressAlgoName, encrypt,
                             encryptAlgoName, password, crcCheck);
        if (MediumType != mtDisk) return false;
        // A file that another holder keeps exclusively is not replaced.
        int existing = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
        if (existing >= 0) {
            // A shared lock is refused only while someone holds the file exclusively. Other shared
            // holders do not stop the replacement and keep the old file open.
            bool busy = ::flock(existing, LOCK_SH | LOCK_NB) != 0;
            ::close(existing);
            if (busy) return false;
        }
        // Written beside the target, synced, then renamed over it: a crash leaves the old file or
        // the new.
        std::string temp = fileName + ".XXXXXX";
        // mkstemp overwrites the X characters in place, so it needs a writable buffer that ends in
        // a zero byte.
        std::vector<char> name(temp.begin(), temp.end());
        name.push_back('\0');
        int fd = ::mkstemp(name.data());
        if (fd < 0) return false;
        // mkstemp creates the file for its owner only; this opens it for reading by others.
        bool ok = ::fchmod(fd, 0644) == 0;
        std::size_t done = 0;
        while (ok && done < file.size()) {
            ssize_t n = ::write(fd, file.data() + done, file.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                done += static_cast<std::size_t>(n);
        }
        // Synced before the rename; otherwise a crash could leave the final name on a file whose
        // contents never reached the disk.
        ok = ok && ::fsync(fd) == 0;
        // close stands first so that it also runs when an earlier step failed.
        ok = (::close(fd) == 0) && ok;
        ok = ok && ::rename(name.data(), fileName.c_str()) == 0;
        if (!ok) {
            ::unlink(name.data());
            return false;
        }
        // The new name is durable too, before anything is written into the file it names.
        const std::filesystem::path parent = std::filesystem::path(fileName).parent_path();
        // If the folder cannot be opened, creation still succeeds: the file is in place and only
        // this last sync is left out.
        const int folder =
            ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Throws at the first rule that is broken and changes nothing, so CreateTable calls it before it
// writes.
void TKvrFileIO::CheckSpecs(const std::vector<TFieldSpec>& specs) {
    // The count must stay below the number of slots, not merely reach it.
    if (specs.size() >= static_cast<std::size_t>(kvr::kFieldEntrySlots))
        throw EDatabaseError(_("Too many fields"));
    if (specs.empty()) throw EDatabaseError(_("Field name expected"));
    for (const auto& spec : specs) {
        // A negative slot size marks a type that cannot be stored. The 1 is only a placeholder
        // length, since the real one is checked further down.
        if (FieldSlotSize(spec.FieldType, IsBlobLikeType(spec.FieldType) ? 0 : 1) < 0)
            throw EDatabaseError(
                FormatText(_("Le champ '%s' est d'un type non supporté"), {spec.FieldName}));
        if (!ValidName(spec.FieldName))
            throw EDatabaseError(FormatText(_("Invalid field name '%s'"), {spec.FieldName}));
        bool text = spec.FieldType == ftString || spec.FieldType == ftFixedChar;
        // Blob-like fields must give size 0 and text fields a size from 1 to kMaxStringSize. Sizes
        // given for other types are not checked, and CreateTable stores 0 for them.
        if ((IsBlobLikeType(spec.FieldType) && spec.DataSize != 0) ||
            (text && (spec.DataSize < 1 || spec.DataSize > kvr::kMaxStringSize)))
            throw EDatabaseError(_("Taille de champ incorrecte"));
    }
    for (std::size_t i = 0; i < specs.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (SameName(specs[i].FieldName, specs[j].FieldName))
                throw EDatabaseError(
                    FormatText(_("Nom de champ dupliqué '%s'"), {specs[i].FieldName}));
    // More than one is refused, which lets CreateTable stop at the first such field it finds.
    int autoIncs = 0;
    for (const auto& spec : specs) autoIncs += spec.FieldType == ftAutoInc;
    if (autoIncs >= 2) throw EDatabaseError(_("Duplicate AutoInc field"));
}

// Throws for invalid input. It returns false only when the index for an AutoInc field could not be
// made, and the new table has been taken out again by then.
bool TKvrFileIO::CreateTable(const std::string& tableName,
                             const std::vector<TFieldSpec>& fieldSpecs) {
    if (!ValidName(tableName))
        throw EDatabaseError(FormatText(_("Invalid table name '%s'"), {tableName}));
    {
        TKvrLockGuard lock(*this);
        CheckSpecs(fieldSpecs);
        // Read again under the lock, because another process may have added or deleted tables
        // since the last look.
        ReadTableDirectory();
        if (TableCount() >= kvr::kMaxTables) throw EDatabaseError(_("Too many tables"));
        if (TableExists(tableName))
            throw EDatabaseError(FormatText(_("Duplicate table name '%s'"), {tableName}));

        TTableHeader header;
        header.SetTableName(tableName);
        header.SetFieldCount(static_cast<std::int32_t>(fieldSpecs.size()));
        for (std::size_t k = 0; k < fieldSpecs.size(); ++k) {
            const TFieldSpec& spec = fieldSpecs[k];
            bool text = spec.FieldType == ftString || spec.FieldType == ftFixedChar;
            header.SetField(static_cast<int>(k), {spec.FieldName, spec.FieldType,
                                                  text ? spec.DataSize : 0, spec.DataProcessMode});
        }
        // The header goes in before the directory names it, so a crash never leaves a dangling
        // slot.
        const std::int64_t offset = Stream->Size();
        WriteBytes(header.Bytes.data(), offset, kvr::kTableHeaderSize);
        // Without this the disk might receive the directory first, and a crash in between would
        // leave a slot that leads to no header.
        Barrier();
        const std::int32_t count = TableCount() + 1;
        PutI32(&Directory[0], count);
        // Uses the new count: with 2 tables before, count is 3 and the slot is at 4 + 12 = 16, the
        // same byte where TableHeaderOffset(2) looks.
        PutI32(&Directory[4 + 4 * static_cast<std::size_t>(count)],
               static_cast<std::int32_t>(offset));
        WriteTableDirectory();
        Commit();
    }
    // An AutoInc field gets a primary index with the name of the field. The table is already
    // committed and the lock released here, so a failure has to be undone by deleting the table.
    for (const auto& spec : fieldSpecs) {
        if (spec.FieldType != ftAutoInc) continue;
        bool created = false;
        try {
            created = CreateIndex(tableName, spec.FieldName, {spec.FieldName}, tiPrimary);
        } catch (const Exception&) {
            created = false;
        }
        if (!created) {
            DeleteTable(tableName);
            return false;
        }
        break;
    }
    return true;
}

// Takes away only the directory slot; the header and records remain in the file as unused bytes.
bool TKvrFileIO::DeleteTable(const std::string& tableName) {
    if (!ValidName(tableName))
        throw EDatabaseError(FormatText(_("Invalid table name '%s'"), {tableName}));
    TKvrLockGuard lock(*this);
    ReadTableDirectory();
    int t = FindTable(tableName);
    if (t < 0) throw EDatabaseError(FormatText(_("Table '%s' not found"), {tableName}));
    const int count = TableCount();
    // Closes the gap by moving the later slots down: with 4 tables and t = 1, slots 2 and 3 move
    // to 1 and 2, and the count becomes 3. The places of those tables change with it.
    for (int k = t; k + 1 < count; ++k)
        std::memcpy(&Directory[8 + 4 * static_cast<std::size_t>(k)],
                    &Directory[8 + 4 * static_cast<std::size_t>(k + 1)], 4);
    PutI32(&Directory[0], count - 1);
    WriteTableDirectory();
    Commit();
    return true;
}

bool TKvrFileIO::CreateIndex(const std::string& tableName, const std::string& indexName,
                             const std::vector<std::string>& fieldNames, TTDIndexOptions options) {
    if (!ValidName(tableName))
        throw EDatabaseError(FormatText(_("Invalid table name '%s'"), {tableName}));
    if (!ValidName(indexName))
        throw EDatabaseError(FormatText(_("Invalid index name '%s'"), {indexName}));
    TKvrLockGuard lock(*this);
    ReadTableDirectory();
    int t = FindTable(tableName);
    if (t < 0) throw EDatabaseError(FormatText(_("Table '%s' not found"), {tableName}));
    TTableHeader header;
    ReadTableHeader(t, header);
    const int indexCount = header.IndexCount();
    // Counts outside the format's limits mean a damaged header. A count exactly at the limit is
    // valid and is refused in the next step with its own message.
    if (indexCount < 0 || indexCount > kvr::kMaxIndexes || header.FieldCount() < 1 ||
        header.FieldCount() > kvr::kMaxFields)
        Corrupt();
    if (indexCount >= kvr::kMaxIndexes) throw EDatabaseError(_("Too many indexes"));
    if (IndexNameExists(header, indexName))
        throw EDatabaseError(FormatText(_("Duplicate index name '%s'"), {indexName}));
    if (PrimaryIndexExists(header, options)) throw EDatabaseError(_("Duplicate primary index"));
    // Nothing here would enter existing records into a new index, so it must be made while the
    // table is empty. The total includes deleted records, as MarkRecordDeleted does not lower it.
    if (header.RecordTotal() > 0) throw EDatabaseError(_("Fail to create index"));
    if (fieldNames.empty()) throw EDatabaseError(_("Field name expected"));
    for (std::size_t i = 0; i < fieldNames.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (SameName(fieldNames[i], fieldNames[j]))
                throw EDatabaseError(FormatText(_("Nom de champ dupliqué '%s'"), {fieldNames[i]}));
    TIndexEntry entry;
    entry.IndexName = indexName;
    entry.Options = options;
    // -1 marks the places that no field takes.
    entry.FieldIdx.fill(-1);
    for (std::size_t j = 0; j < fieldNames.size(); ++j) {
        int k = FieldIndexOf(header, fieldNames[j]);
        if (k < 0) throw EDatabaseError(FormatText(_("Champ '%s' non trouvé"), {fieldNames[j]}));
        if (j < entry.FieldIdx.size()) entry.FieldIdx[j] = k;
    }
    // No block is written here. While the table has no records, ReadTab returns before it uses
    // this offset.
    entry.IndexTabOffset = static_cast<std::int32_t>(Stream->Size());
    entry.Head = 0;
    header.SetIndex(indexCount, entry);
    header.SetIndexCount(indexCount + 1);
    // The entry first, then the count that makes it visible.
    const std::int64_t base = TableHeaderOffset(t);
    WriteBytes(&header.Bytes[TTableHeader::IndexPos(indexCount)],
               base + TTableHeader::IndexPos(indexCount), kvr::kIndexEntrySize);
    // Keeps the order on the disk as well: if the count arrived first, a crash could show an index
    // whose entry was never written.
    Barrier();
    WriteBytes(&header.Bytes[kvr::kHdrIndexCount], base + kvr::kHdrIndexCount, 4);
    Commit();
    return true;
}

// Failures of every kind, a lock that timed out included, come back as false, and text is then not
// to be relied on.
bool TKvrFileIO::GetComments(std::string& text, const std::string& password) {
    try {
        TKvrLockGuard lock(*this);
        std::array<std::uint8_t, kvr::kCommentBlockSize> block{};
        ReadCommentBlock(block.data());
        if (Encrypt())
            DecryptBuffer(block.data(), kvr::kCommentSize, EncryptAlgoName(), password, 0);
        text = GetText(block.data(), kvr::kCommentSize);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TKvrFileIO::SetComments(const std::string& text, const std::string& password) {
    try {
        TKvrLockGuard lock(*this);
        std::array<std::uint8_t, kvr::kCommentBlockSize> block{};
        // Read first so that the extension data behind the comment is written back unchanged.
        ReadCommentBlock(block.data());
        if (Encrypt())
            DecryptBuffer(block.data(), kvr::kCommentSize, EncryptAlgoName(), password, 0);
        // Keeps one byte for the closing zero, so a longer text is cut without notice to
        // kCommentSize - 1 bytes.
        std::size_t n = std::min<std::size_t>(text.size(), kvr::kCommentSize - 1);
        std::memcpy(block.data(), text.data(), n);
        block[n] = 0;
        if (Encrypt())
            EncryptBuffer(block.data(), kvr::kCommentSize, EncryptAlgoName(), password, 0);
        WriteCommentBlock(block.data());
        Commit();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The buffer must have room for kExtDataSize bytes, as that many are copied whatever was stored.
// The bytes are not deciphered, which matches SetExtData storing them as given.
bool TKvrFileIO::GetExtData(std::uint8_t* buffer) {
    try {
        TKvrLockGuard lock(*this);
        std::array<std::uint8_t, kvr::kCommentBlockSize> block{};
        ReadCommentBlock(block.data());
        std::memcpy(buffer, block.data() + kvr::kCommentSize, kvr::kExtDataSize);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TKvrFileIO::SetExtData(const std::uint8_t* buffer, std::size_t size) {
    try {
        TKvrLockGuard lock(*this);
        std::array<std::uint8_t, kvr::kCommentBlockSize> block{};
        ReadCommentBlock(block.data());
        // Cleared first, so a shorter value is followed by zeros and not by the rest of the
        // previous one. A longer value is cut at kExtDataSize.
        std::memset(block.data() + kvr::kCommentSize, 0, kvr::kExtDataSize);
        std::memcpy(block.data() + kvr::kCommentSize, buffer,
                    std::min<std::size_t>(size, kvr::kExtDataSize));
        WriteCommentBlock(block.data());
        Commit();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TKvrFileIO::EncodeBlob(TMemoryStream& source, TMemoryStream& dest, bool compress,
                            bool encrypt) {
    // The codec managers belong to the whole file object, so only one thread at a time may use
    // them.
    TMutexLock guard(CodecLock);
    source.SetPosition(0);
    if (!compress && !encrypt) {
        if (&dest != &source) dest = source;
        dest.SetPosition(0);
        return;
    }
    if (compress) {
        if (&dest == &source) {
            // EncodeStream reads its source while it fills dest, so a call with the same stream
            // for both needs a copy to read from.
            TMemoryStream copy = source;
            CompressMgr.EncodeStream(copy, dest, -1);
        } else {
            CompressMgr.EncodeStream(source, dest, -1);
        }
    }
    if (encrypt) {
        // After compression the input is what already lies in dest. Copying it out lets dest be
        // cleared for the enciphered bytes.
        TMemoryStream input = compress ? dest : source;
        // The copy may carry over a position at the end, from which nothing would be read.
        input.SetPosition(0);
        dest.Clear();
        EncryptMgr.EncodeStream(input, dest, -1);
    }
    dest.SetPosition(0);
}

void TKvrFileIO::DecodeBlob(TMemoryStream& source, TMemoryStream& dest, bool compress,
                            bool encrypt) {
    // Undoes EncodeBlob in the opposite order: decipher first, then decompress.
    TMutexLock guard(CodecLock);
    source.SetPosition(0);
    if (!compress && !encrypt) {
        if (&dest != &source) dest = source;
        dest.SetPosition(0);
        return;
    }
    TMemoryStream deciphered;
    if (encrypt) {
        EncryptMgr.DecodeStream(source, deciphered, -1);
        deciphered.SetPosition(0);
    }
    if (compress) {
        // Reads from a copy, so source and dest may be the same stream.
        TMemoryStream input = encrypt ? deciphered : source;
        CompressMgr.DecodeStream(input, dest, -1);
    } else {
        dest = deciphered;
    }
    dest.SetPosition(0);
}

void TKvrFileIO::EncodeFixedValue(const std::uint8_t* source, std::uint8_t* dest, bool encrypt,
                                  std::size_t count) {
    // Source and dest may be the same buffer or overlap, since the plain path uses memmove. The
    // length stays the same, so the value still fits its slot.
    TMutexLock guard(CodecLock);
    if (encrypt)
        EncryptMgr.EncodeBuffer(source, dest, count);
    else if (source != dest)
        std::memmove(dest, source, count);
}

void TKvrFileIO::DecodeFixedValue(const std::uint8_t* source, std::uint8_t* dest, bool encrypt,
                                  std::size_t count) {
    // The counterpart of EncodeFixedValue; ReadStoredValue uses it in place, with one buffer for
    // both.
    TMutexLock guard(CodecLock);
    if (encrypt)
        EncryptMgr.DecodeBuffer(source, dest, count);
    else if (source != dest)
        std::memmove(dest, source, count);
}

void TKvrFileIO::ReadStoredValue(TMemoryStream& dest, std::int64_t slotPos, bool compress,
                                 bool encrypt, bool isBlob, std::size_t size) {
    // For a blob the slot holds only a size and an offset to the bytes elsewhere, and size is not
    // used. Otherwise the slot holds the value itself, size bytes long, and compress is not used.
    TMemoryStream stored;
    if (isBlob) {
        std::uint8_t raw[kvr::kBlobRefSize];
        ReadBytes(raw, slotPos, sizeof raw);
        TBlobRef ref = TBlobRef::Parse(raw);
        // An empty blob may carry an offset inside the fixed area, because no bytes are read for
        // it. One with content must lie behind that area.
        if (ref.Size < 0 || (ref.Size > 0 && ref.Offset < kvr::kFixedAreaSize)) Corrupt();
        CheckRange(ref.Offset, ref.Size);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(ref.Size));
        if (!bytes.empty()) Stream->ReadAt(ref.Offset, bytes.data(), bytes.size());
        stored = TMemoryStream(std::move(bytes));
        try {
            // Stored bytes that cannot be unpacked or end too soon mean a damaged file and are
            // reported as such; other exceptions pass through unchanged.
            DecodeBlob(stored, dest, compress, encrypt);
        } catch (const EDecompressionError&) {
            Corrupt();
        } catch (const EReadError&) {
            Corrupt();
        }
    } else {
        std::vector<std::uint8_t> bytes(size);
        ReadBytes(bytes.data(), slotPos, size);
        DecodeFixedValue(bytes.data(), bytes.data(), encrypt, size);
        dest = TMemoryStream(std::move(bytes));
    }
    dest.SetPosition(0);
}

void TKvrFileIO::ReadStoredValueAt(TMemoryStream& dest, std::int64_t itemPos, bool compress,
                                   bool encrypt, bool isBlob, std::size_t size,
                                   std::int32_t fieldOffset) {
    // Goes from the record's item to its data and from there to the field: the item holds the data
    // offset, and the field offset is added to it. The deleted mark is not looked at, so the
    // caller decides whether such a record may be read.
    std::uint8_t item[kvr::kRecTabItemSize];
    ReadBytes(item, itemPos, sizeof item);
    std::int32_t dataOffset = GetI32(item);
    if (dataOffset < kvr::kFixedAreaSize) Corrupt();
    ReadStoredValue(dest, std::int64_t{dataOffset} + fieldOffset, compress, encrypt, isBlob, size);
}

void TKvrFileIO::ReportOperationProgress(std::int64_t done, std::int64_t total) {
    if (!Database) return;
    // Rounded to the nearest whole percent: 1 of 3 gives 33, 2 of 3 gives 67. A total of 0 reports
    // 0 and avoids the division.
    int percent = total == 0 ? 0
                             : static_cast<int>(std::lround(static_cast<double>(done) /
                                                            static_cast<double>(total) * 100.0));
    Database->OperationProgress(percent);
}

}  // namespace kelvoro
