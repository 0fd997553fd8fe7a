// The download window through nginx with the README's two sites: every riff listed and downloaded
// through the cache in front of the riff server and from an exported library, ending with the same
// collection as straight from the server. Skipped where nginx is not installed.

#include <gtest/gtest.h>

#include <QTest>

#include <tuple>

#include "base/settings_store.h"
#include "online/update_window.h"
#include "server/library_export.h"
#include "server/riff_server.h"
#include "tests/app/test_i18n_support.h"
#include "tests/controls/test_keys_qt_app.h"
#include "tests/riffs/riff_fixtures.h"
#include "tests/server/nginx_fixture.h"

namespace kelvoro::test {
namespace {

using kelvoro::testing::TNginx;
using kelvoro::testing::TNginxSite;

// What a downloaded riff holds, whatever number the student's collection gave it.
using TKept = std::tuple<std::string, Bytes, int, int, int, int>;

TKept Kept(const TRiffImport& riff) {
    return {riff.Name, riff.Data, riff.LowNote, riff.HighNote, riff.Track, riff.Channel};
}

class OnlineThroughNginx : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing::NginxProgram().empty()) GTEST_SKIP() << "nginx is not installed";
        UseLocale("C");
        App();
        for (int i = 0; i < 6; ++i) {
            TRiffSpec spec;
            spec.Notes = {58 + i, 62 + i, 65 + 2 * i};
            spec.SaxChannel = i % 3;
            served.push_back(StoredRiff("Riff " + std::to_string(i), spec));
        }
        servedPath = nginx.Dir() + "/class.kvr";
        MakeCollectionWith(servedPath, served);
        TRiffServerOptions options;
        options.CollectionPath = servedPath;
        options.Port = 0;
        options.Author = "Ann";
        options.Announce = false;
        server = std::make_unique<TRiffServer>(options);
    }

    // A student's first visit to the server at base, in a home of its own: lists, downloads every
    // riff, and gives what the collection then holds.
    std::vector<TKept> DownloadEverything(const std::string& base) {
        TTempHome student;
        RegWriteString(rrCurrentUser, "Software\\Fernwick\\Kelvoro", "RiffServer", base);
        const std::string path = student.Path("mine.kvr");
        MakeCollectionWith(path, {});
        TKvrTable collection;
        OpenRiffTable(collection, path);
        std::vector<QString> messages;
        TfmUpdate window(
            nullptr, [](int) { return QIcon(); },
            [&](const QString& text) { messages.push_back(text); });
        window.RiffTable = &collection;
        window.GetNewRiffs();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window.Busy(); }, 15000));
        EXPECT_EQ(window.EntryCount(), static_cast<int>(served.size()));
        window.DownloadNext();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window.Busy(); }, 15000));
        EXPECT_EQ(window.StatusText(), QStringLiteral("Downloads Complete"));
        EXPECT_TRUE(messages.empty()) << messages.front().toStdString();

        std::vector<TKept> kept;
        TKvrTable reader;
        OpenRiffTable(reader, path);
        for (reader.First(); !reader.Eof(); reader.Next())
            kept.push_back(Kept(ReadRiffRecord(reader).Riff));
        return kept;
    }

    TNginx nginx;
    std::vector<TRiffImport> served;
    std::string servedPath;
    std::unique_ptr<TRiffServer> server;
};

TEST_F(OnlineThroughNginx, EveryRiffComesThroughTheCacheAndTheLibraryAsFromTheServer) {
    const std::vector<TKept> direct = DownloadEverything(server->Url());
    std::vector<TKept> expected;
    for (const TRiffImport& riff : served) expected.push_back(Kept(riff));
    ASSERT_EQ(direct, expected);

    ASSERT_EQ(nginx.Start(TNginxSite::CachingProxy, server->Port()), "");
    EXPECT_EQ(DownloadEverything(nginx.Base()), direct);
    // A second student costs the riff server nothing.
    const std::size_t requests = served.size() + 1;
    ASSERT_TRUE(nginx.WaitForLogLines(requests));
    const int asked = nginx.UpstreamRequests();
    EXPECT_EQ(asked, static_cast<int>(requests));
    EXPECT_EQ(DownloadEverything(nginx.Base()), direct);
    ASSERT_TRUE(nginx.WaitForLogLines(2 * requests));
    EXPECT_EQ(nginx.UpstreamRequests(), asked);
    nginx.Stop();

    ExportRiffLibrary(servedPath, "Ann", nginx.Library(), {});
    server.reset();  // the library needs no riff server
    ASSERT_EQ(nginx.Start(TNginxSite::StaticLibrary), "");
    EXPECT_EQ(DownloadEverything(nginx.Base()), direct);
}

}  // namespace
}  // namespace kelvoro::test
