// Checks the input as a collection file (the store's own check), opens it and walks every table,
// index, record and blob, read-only and writable (where broken chains are rebuilt), then appends a
// riff when the file has tblMidi's layout. Only the store's own errors may come out.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "store/kvr_verify.h"
#include "tests/store/store_test_util.h"

namespace {

void AppendRiff(const std::string& path) {
    using namespace kelvoro;
    TKvrFileIO io;
    io.Open(path, mtDisk, false, false);
    TKvrTableIO table(io, "tblMidi");
    table.Open();
    const auto specs = testing::MidiSpecs();
    if (table.FieldDefs.size() != specs.size()) return;
    for (std::size_t k = 0; k < specs.size(); ++k) {
        if (table.FieldDefs[k].FieldType != specs[k].FieldType ||
            table.FieldDefs[k].DataSize != specs[k].DataSize)
            return;
    }
    testing::TRiffBuffers b(&table);
    b.Set({0, "fuzz", 80, 60, 1, 0, {'M', 'T', 'h', 'd', 0, 0, 0, 6}});
    table.AppendRecord(b.buffers, false, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("kvr", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // The check never raises, whatever the bytes.
    kelvoro::VerifyDatabaseFile(path);
    for (bool readOnly : {true, false}) {
        try {
            kelvoro::testing::WalkEverything(path, readOnly);
        } catch (const kelvoro::Exception&) {
        }
    }
    try {
        AppendRiff(path);
        kelvoro::testing::WalkEverything(path, true);
    } catch (const kelvoro::Exception&) {
    }
    ::close(fd);
    return 0;
}
