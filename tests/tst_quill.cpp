// The container cipher: keys, block XOR, whole files and their failures.
#include "storage/Errors.h"
#include "storage/U_Quill.h"
#include "tests/support/TestSupport.h"

#include <QTest>

using namespace mapview;
using namespace mapview::test;

namespace {

// The eight bytes fold to 0 by XOR: each neighbouring pair gives 0x22, and four of those cancel.
// With SomeHeader the derived key is therefore SomeHeader[k] ^ SomeKey[k], which comes to 0x11 for
// every k.
const TMasterKey SomeKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const TContainerHeader SomeHeader = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};

// Test body of n bytes: 3, 10, 17 and so on, cut to eight bits, so index 36 gives 255 and index 37
// wraps to 6. The pattern repeats every 256 bytes.
std::vector<std::uint8_t> Sequence(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// Copies the whole stream out, so the result outlives the stream it came from. It rewinds first
// and moves the position, so a test that checks the starting position must do so before calling
// this.
std::vector<std::uint8_t> Content(TDecipheredStream& stream) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stream.Size()));
    stream.SetPosition(0);
    stream.Read(bytes.data(), bytes.size());
    return bytes;
}

} // namespace

class TestQuill : public QObject {
    Q_OBJECT

private slots:
    void setKeyFoldsMasterKeyIntoHeader() {
        TQuillEncrypt cipher(SomeKey);
        // The fold is the XOR of all master key bytes, one value applied to every header byte.
        std::uint8_t fold = 0;
        for (auto b : SomeKey) {
            fold ^= b;
        }
        cipher.SetKey(SomeHeader.data());
        for (int k = 0; k < 8; ++k) {
            // XOR promotes its operands to int, and QCOMPARE needs the same type on both sides,
            // hence the conversion back to uint8_t.
            QCOMPARE(cipher.HeaderMix[k], std::uint8_t(SomeHeader[k] ^ fold));
            QCOMPARE(cipher.Key[k], std::uint8_t(SomeHeader[k] ^ fold ^ SomeKey[k]));
        }
        // A zero header gives Key[k] = F ^ MasterKey[k].
        const std::uint8_t zero[8] = {};
        // Keying the same object a second time also shows that nothing of the previous header
        // stays in Key.
        cipher.SetKey(zero);
        for (int k = 0; k < 8; ++k) {
            QCOMPARE(cipher.Key[k], std::uint8_t(fold ^ SomeKey[k]));
        }
    }

    // The constructor takes the master key but derives nothing from it; Key and HeaderMix stay
    // zero until SetKey sees a header.
    void newCipherHasZeroKeys() {
        TQuillEncrypt cipher(SomeKey);
        for (int k = 0; k < 8; ++k) {
            QCOMPARE(cipher.Key[k], std::uint8_t(0));
            QCOMPARE(cipher.HeaderMix[k], std::uint8_t(0));
        }
    }

    void decryptBlock_data() {
        QTest::addColumn<int>("count");
        QTest::newRow("none") << 0;
        // A negative count must behave like 0 and write nothing.
        QTest::newRow("negative") << -3;
        QTest::newRow("five") << 5;
        QTest::newRow("whole block") << 8;
    }

    void decryptBlock() {
        QFETCH(int, count);
        TQuillEncrypt cipher(SomeKey);
        cipher.SetKey(SomeHeader.data());
        const std::uint8_t input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // The 0xEE filler reveals writes past count: with count 5, output[5] to output[7] must
        // still hold it.
        std::uint8_t output[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        cipher.DecryptBlock(input, count, output);
        for (int i = 0; i < 8; ++i) {
            // For count 0 and -3 the condition is false for every i, so the whole output must be
            // untouched. For count 5, output[0] is 0x11 ^ 1 = 0x10.
            const std::uint8_t expected = i < count ? cipher.Key[i] ^ input[i] : 0xEE;
            QCOMPARE(output[i], expected);
        }
    }

    // Body lengths around the block size and across the 256 KiB read chunks,
    // where a key restarted per read instead of per byte offset would show.
    void decryptFileRoundTrip_data() {
        QTest::addColumn<int>("bodySize");
        QTest::newRow("empty body") << 0;
        QTest::newRow("13 bytes: a block of 8 and one of 5") << 13;
        QTest::newRow("16 bytes: two blocks") << 16;
        QTest::newRow("across read chunks, odd length") << (256 * 1024 * 2 + 13);
        QTest::newRow("larger than a huge page") << (3 * 1024 * 1024 + 5);
    }

    void decryptFileRoundTrip() {
        QFETCH(int, bodySize);
        TScratchFolder folder;
        const auto body = Sequence(static_cast<std::size_t>(bodySize));
        WriteFileBytes("c.container", EncipherContainer(body, SomeHeader, SomeKey));

        TQuillEncrypt cipher(SomeKey);
        auto stream = cipher.DecryptFile("c.container");
        QVERIFY(stream);
        // The stream must come back rewound, ready to read from its first plain byte; the size
        // leaves out the 8 header bytes.
        QCOMPARE(stream->Position(), std::int64_t{0});
        QCOMPARE(stream->Size(), std::int64_t{bodySize});
        QVERIFY(Content(*stream) == body);
    }

    void plainByteUsesKeyOfItsOffset() {
        // b.container holds the same bytes as a.container with header byte 3 changed, so
        // only the plain bytes j with j mod 8 == 3 may differ.
        TScratchFolder folder;
        const std::vector<std::uint8_t> zeros(13, 0);
        auto bytes = EncipherContainer(zeros, SomeHeader, SomeKey);
        WriteFileBytes("a.container", bytes);
        // Only the header changes, the enciphered body stays the same. Key[3] flips by 0xFF, so
        // the zero bytes at offsets 3 and 11 decipher to 0xFF in b.container.
        bytes[3] ^= 0xFF;
        WriteFileBytes("b.container", bytes);

        TQuillEncrypt cipher(SomeKey);
        const auto a = Content(*cipher.DecryptFile("a.container"));
        const auto b = Content(*cipher.DecryptFile("b.container"));
        for (std::size_t j = 0; j < zeros.size(); ++j) {
            QCOMPARE(a[j], std::uint8_t(0));
            QCOMPARE(b[j] != 0, j % 8 == 3);
        }
        // The cipher keeps the key of the file it read last.
        TQuillEncrypt reference(SomeKey);
        // bytes was changed in place, so its first eight bytes are now the header of b.container,
        // the last file read.
        reference.SetKey(bytes.data());
        QVERIFY(std::equal(cipher.Key, cipher.Key + 8, reference.Key));
    }

    void sameFileTwiceGivesSameContent() {
        TScratchFolder folder;
        WriteFileBytes("a.container", EncipherContainer(Sequence(40), SomeHeader, SomeKey));
        WriteFileBytes("b.container",
                       EncipherContainer(Sequence(9), {9, 9, 9, 9, 9, 9, 9, 9}, SomeKey));
        TQuillEncrypt cipher(SomeKey);
        const auto first = Content(*cipher.DecryptFile("a.container"));
        // Reading a file with another header in between replaces the key, so the second read of
        // a.container only matches if its own header is applied afresh.
        cipher.DecryptFile("b.container");
        QVERIFY(Content(*cipher.DecryptFile("a.container")) == first);
    }

    // A wrong key is not reported: the caller still gets a stream. Here the fold is 1, so Key[1]
    // is 0x32 ^ 1 ^ 0 = 0x33 instead of 0x11.
    void wrongMasterKeyGivesWrongBytesSilently() {
        TScratchFolder folder;
        WriteFileBytes("a.container", EncipherContainer(Sequence(16), SomeHeader, SomeKey));
        TQuillEncrypt cipher(TMasterKey{0, 0, 0, 0, 0, 0, 0, 1});
        auto stream = cipher.DecryptFile("a.container");
        QVERIFY(stream);
        QVERIFY(Content(*stream) != Sequence(16));
    }

    void shortFileGivesNoStreamAndIsClosed_data() {
        QTest::addColumn<int>("size");
        for (int size = 0; size <= 7; ++size) {
            QTest::newRow(qPrintable(QString("%1 bytes").arg(size))) << size;
        }
    }

    // A file too short for the 8-byte header yields no stream instead of an exception, and the
    // file opened for the attempt must be closed again.
    void shortFileGivesNoStreamAndIsClosed() {
        QFETCH(int, size);
        TScratchFolder folder;
        WriteFileBytes("s.container", std::vector<std::uint8_t>(static_cast<std::size_t>(size), 1));
        TFaultyFileSystem files;
        TQuillEncrypt cipher(SomeKey);
        QVERIFY(!cipher.DecryptFile("s.container", files));
        QCOMPARE(files.OpenFiles, 0);
    }

    // Eight bytes are a complete header with no body. That is a valid, empty stream, unlike the
    // null result for seven bytes.
    void eightByteFileGivesEmptyStream() {
        TScratchFolder folder;
        WriteFileBytes("e.container", std::vector<std::uint8_t>(8, 0x42));
        TQuillEncrypt cipher(SomeKey);
        auto stream = cipher.DecryptFile("e.container");
        QVERIFY(stream);
        QCOMPARE(stream->Size(), std::int64_t{0});
        QCOMPARE(stream->Position(), std::int64_t{0});
    }

    void openFailureNamesFullPathAndReason_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("short") << "locked.container";
        // A long path is shown whole, never cut inside.
        QTest::newRow("240-byte name") << QString(230, 'l') + ".container";
    }

    void openFailureNamesFullPathAndReason() {
        QFETCH(QString, name);
        TScratchFolder folder;
        const std::string path = name.toStdString();
        WriteFileBytes(path, std::vector<std::uint8_t>(20, 0));
        TFaultyFileSystem files;
        files.Faults[path].OpenError = EACCES;
        TQuillEncrypt cipher(SomeKey);
        try {
            cipher.DecryptFile(path, files);
            QFAIL("no error raised");
        } catch (const EFOpenError& e) {
            const std::string expected = "Cannot open file \"" +
                                         QDir::current().absoluteFilePath(name).toStdString() +
                                         "\". Permission denied";
            QCOMPARE(std::string(e.what()), expected);
        }
    }

    // A failing or shrinking file must raise an error rather than hand back
    // a shortened stream; a growing one is followed to its end.
    void readFaults_data() {
        QTest::addColumn<qint64>("failAt");
        QTest::addColumn<qint64>("shrinkTo");
        QTest::addColumn<bool>("raises");
        // Offsets count from the start of the file, so 8 + 16 lies two blocks into the body. Each
        // row sets one fault and passes -1 for the other. The qint64 casts are needed because a
        // row value must have exactly its column's type.
        QTest::newRow("read error in the body") << qint64(8 + 16) << qint64(-1) << true;
        // An error inside the header is treated like a short file: no stream and no exception.
        QTest::newRow("read error in the header") << qint64(4) << qint64(-1) << false;
        QTest::newRow("file shrinks while read") << qint64(-1) << qint64(8 + 20) << true;
    }

    void readFaults() {
        QFETCH(qint64, failAt);
        QFETCH(qint64, shrinkTo);
        QFETCH(bool, raises);
        TScratchFolder folder;
        WriteFileBytes("f.container", EncipherContainer(Sequence(600 * 1024), SomeHeader, SomeKey));
        TFaultyFileSystem files;
        files.Faults["f.container"].FailAt = failAt;
        files.Faults["f.container"].ShrinkTo = shrinkTo;
        TQuillEncrypt cipher(SomeKey);
        if (raises) {
            try {
                cipher.DecryptFile("f.container", files);
                QFAIL("no error raised");
            } catch (const EInOutError& e) {
                QVERIFY2(
                    QString(e.what()).contains(QDir::current().absoluteFilePath("f.container")),
                    e.what());
            }
        } else {
            QVERIFY(!cipher.DecryptFile("f.container", files)); // a header that cannot be read
        }
        // Holds on both paths, so the file must also be closed when the exception leaves
        // DecryptFile.
        QCOMPARE(files.OpenFiles, 0);
    }

    void growingFileIsReadToItsNewEnd() {
        TScratchFolder folder;
        const auto body = Sequence(300 * 1024 + 5);
        WriteFileBytes("g.container", EncipherContainer(body, SomeHeader, SomeKey));
        TFaultyFileSystem files;
        // The first size seen covers only 100 body bytes, while the real body has 307205; reading
        // must not stop at the first size.
        files.Faults["g.container"].GrowFrom = 8 + 100; // size first seen before the file grew
        TQuillEncrypt cipher(SomeKey);
        auto stream = cipher.DecryptFile("g.container", files);
        QVERIFY(stream);
        QVERIFY(Content(*stream) == body);
    }

    // With a limit, no more of the content is read than asked for, also
    // from a file that grows while it is read; without one, all of it.
    void bodyLimit_data() {
        QTest::addColumn<int>("bodySize");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("growFrom"); // the first size seen, -1: the true one
        QTest::addColumn<int>("expected");
        QTest::newRow("no limit") << 1000 << -1 << -1 << 1000;
        QTest::newRow("limit within the body") << 1000 << 300 << -1 << 300;
        QTest::newRow("limit past the end") << 1000 << 5000 << -1 << 1000;
        // Limit 0 still gives a stream, just an empty one; -1 is the value for no limit.
        QTest::newRow("limit 0") << 1000 << 0 << -1 << 0;
        QTest::newRow("limit across read chunks")
            << 600 * 1024 << 300 * 1024 + 3 << -1 << 300 * 1024 + 3;
        // The result must stop neither at the 100 body bytes first seen nor at the full 614400,
        // but at the limit of 409600.
        QTest::newRow("file growing past the limit")
            << 600 * 1024 << 400 * 1024 << 8 + 100 << 400 * 1024;
    }

    void bodyLimit() {
        QFETCH(int, bodySize);
        QFETCH(int, limit);
        QFETCH(int, growFrom);
        QFETCH(int, expected);
        TScratchFolder folder;
        const auto body = Sequence(static_cast<std::size_t>(bodySize));
        WriteFileBytes("l.container", EncipherContainer(body, SomeHeader, SomeKey));
        TFaultyFileSystem files;
        files.Faults["l.container"].GrowFrom = growFrom;
        TQuillEncrypt cipher(SomeKey);
        auto stream = cipher.DecryptFile("l.container", files, limit);
        QVERIFY(stream);
        QCOMPARE(stream->Size(), std::int64_t{expected});
        const auto content = Content(*stream);
        // This form of std::equal doesn't check the length of body; the size check above keeps
        // content within it, as no row expects more than bodySize.
        QVERIFY(std::equal(content.begin(), content.end(), body.begin()));
        // The stream is still alive here, so it must not keep the file open.
        QCOMPARE(files.OpenFiles, 0);
    }

    void streamReadsAndSeeks() {
        TDecipheredStream stream;
        const std::uint8_t data[5] = {1, 2, 3, 4, 5};
        stream.Write(data, 5);
        QCOMPARE(stream.Size(), std::int64_t{5});
        std::uint8_t out[8] = {};
        stream.SetPosition(3);
        // Asking for 8 bytes from position 3 of 5 returns the 2 that are left and moves the
        // position by 2, not 8.
        QCOMPARE(stream.Read(out, 8), std::size_t{2});
        QCOMPARE(out[0], std::uint8_t(4));
        QCOMPARE(stream.Position(), std::int64_t{5});
        // Seeking past the end is allowed and not clamped; a read there returns 0 and leaves the
        // position alone.
        stream.SetPosition(100);
        QCOMPARE(stream.Position(), std::int64_t{100});
        QCOMPARE(stream.Read(out, 4), std::size_t{0});
        QCOMPARE(stream.Position(), std::int64_t{100});
        stream.SetPosition(0);
        QCOMPARE(stream.Read(out, 0), std::size_t{0});
    }
};

// Supplies main without creating an application object. The moc include after it is needed because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestQuill)
#include "tst_quill.moc"
