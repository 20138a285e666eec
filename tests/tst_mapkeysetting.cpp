// The map key setting: where it comes from, its form, and that its value
// never reaches a message.
#include "storage/Errors.h"
#include "storage/MapKeySetting.h"
#include "tests/support/TestSupport.h"

#include <QTest>

#include <sys/stat.h>

using namespace mapview;
using namespace mapview::test;

// Writes settings files into a scratch folder and checks what ReadMasterKeySetting makes of them.
// Good files are compared through MasterKeyText, as 16 lower-case hex digits. A missing file, an
// empty one or one without the entry gives the zero key, while an entry or file that is present
// but malformed must throw. The error tests also check that the message holds the absolute path
// and does not repeat the key. The last test closes the circle with WriteSettingsFile.
class TestMapKeySetting : public QObject {
    Q_OBJECT

private slots:
    void reads_data() {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QByteArray>("key"); // 16 hex digits expected
        QTest::newRow("plain") << QByteArray("[map]\nMasterKey=0123456789abcdef\n")
                               << QByteArray("0123456789abcdef");
        // Section and entry names match in any case and with blanks around them, and the digits
        // come back in lower case.
        QTest::newRow("upper case, blanks, CR LF")
            << QByteArray("; comment\r\n[ Map ]\r\n  masterkey = 0123456789ABCDEF \r\n")
            << QByteArray("0123456789abcdef");
        // The foreign section stands first, so a reader that ignored section names would return
        // its key.
        QTest::newRow("other section ignored")
            << QByteArray(
                   "[other]\nMasterKey=ffffffffffffffff\n[map]\nMasterKey=0000000000000001\n")
            << QByteArray("0000000000000001");
        QTest::newRow("first entry counts")
            << QByteArray("[map]\nMasterKey=1111111111111111\nMasterKey=2222222222222222\n")
            << QByteArray("1111111111111111");
        QTest::newRow("no entry") << QByteArray("[map]\nOther=1\n")
                                  << QByteArray("0000000000000000");
        QTest::newRow("empty file") << QByteArray("") << QByteArray("0000000000000000");
        // If the mark were not skipped, the first line would not start with a bracket and the
        // section would be missed.
        QTest::newRow("UTF-8 byte-order mark")
            << QByteArray("\xEF\xBB\xBF[map]\nMasterKey=0123456789abcdef\n")
            << QByteArray("0123456789abcdef");
        // If CR did not end a line, this whole text would be a single line.
        QTest::newRow("CR alone ends lines")
            << QByteArray(
                   "[other]\rMasterKey=ffffffffffffffff\r[map]\rMasterKey=0123456789abcdef\r")
            << QByteArray("0123456789abcdef");
    }

    void reads() {
        QFETCH(QByteArray, ini);
        QFETCH(QByteArray, key);
        TScratchFolder folder;
        WriteFileText("mapview.ini", ini.toStdString());
        QCOMPARE(QByteArray::fromStdString(MasterKeyText(ReadMasterKeySetting())), key);
    }

    void noFileGivesZeroKey() {
        TScratchFolder folder;
        QCOMPARE(ReadMasterKeySetting(), TMasterKey{});
    }

    void malformedEntryNamesFileAndEntryButNotValue_data() {
        QTest::addColumn<QByteArray>("value");
        // The rows miss the form by one step each: 15 digits, 17 digits, and 16 characters ending
        // in g.
        QTest::newRow("too short") << QByteArray("0123456789abcde");
        QTest::newRow("too long") << QByteArray("0123456789abcdef0");
        QTest::newRow("not hex") << QByteArray("0123456789abcdeg");
        // An entry with no value is an error, unlike a missing entry, which reads as the zero key.
        QTest::newRow("empty") << QByteArray("");
    }

    void malformedEntryNamesFileAndEntryButNotValue() {
        QFETCH(QByteArray, value);
        TScratchFolder folder;
        WriteFileText("mapview.ini", "[map]\nMasterKey=" + value.toStdString() + "\n");
        try {
            ReadMasterKeySetting();
            QFAIL("no error raised");
        } catch (const ESettingError& e) {
            const QString message = e.what();
            QVERIFY(message.contains(QDir::current().absoluteFilePath("mapview.ini")));
            QVERIFY(message.contains("MasterKey"));
            // Every string contains the empty string, so the check would fail on the empty row.
            if (!value.isEmpty()) {
                QVERIFY2(!message.contains(value), qPrintable(message));
            }
        }
    }

    // A settings file that cannot be what it should be is refused with its
    // name, never read as a file without a key.
    void refusedFilesAreErrors_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("folder") << "folder"
                                << "is not a regular file";
        QTest::newRow("FIFO") << "fifo"
                              << "is not a regular file";
        QTest::newRow("link that loops") << "loop"
                                         << "Too many levels of symbolic links";
        QTest::newRow("UTF-16") << "utf16"
                                << "is not a text file";
        QTest::newRow("NUL byte") << "nul"
                                  << "is not a text file";
        QTest::newRow("larger than 64 KB") << "large"
                                           << "is larger than 64 KB";
    }

    void refusedFilesAreErrors() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        TScratchFolder folder;
        const QString key = "[map]\nMasterKey=0123456789abcdef\n";
        if (kind == "folder") {
            QVERIFY(QDir().mkdir("mapview.ini"));
        } else if (kind == "fifo") {
            // Opening a FIFO for reading normally blocks until a writer appears, so a reader that
            // did not check the file type first could hang here.
            QCOMPARE(::mkfifo("mapview.ini", 0600), 0);
        } else if (kind == "loop") {
            // The link points to itself, so resolving it fails with the system's own error text.
            QVERIFY(QFile::link("mapview.ini", "mapview.ini"));
        } else if (kind == "utf16") {
            // FF FE is the little-endian byte-order mark; each character then follows as its low
            // byte and a zero byte, which suffices because the text is ASCII.
            QByteArray text("\xFF\xFE");
            for (const QChar c : key) {
                text += char(c.unicode()) + QByteArray(1, '\0');
            }
            WriteFileText("mapview.ini", text.toStdString());
        } else if (kind == "nul") {
            // The length is given because a std::string built from the bare literal would end at
            // the NUL.
            WriteFileText("mapview.ini",
                          std::string("[map]\n\0\nMasterKey=0123456789abcdef\n", 34));
        } else {
            // The 33 bytes of valid text plus 65536 semicolons make 65569, past the limit. The
            // padding is a comment line, so size is the only thing wrong.
            WriteFileText("mapview.ini", key.toStdString() + std::string(64 * 1024, ';'));
        }
        try {
            ReadMasterKeySetting();
            QFAIL("no error raised");
        } catch (const EMapError& e) {
            const QString text = e.what();
            QVERIFY2(text.contains(QDir::current().absoluteFilePath("mapview.ini")), e.what());
            QVERIFY2(text.contains(message), e.what());
            QVERIFY(!text.contains("0123456789abcdef"));
        }
    }

    void writtenSettingReadsBack() {
        TScratchFolder folder;
        // Bytes such as 0x00 and 0x01 need their leading zero digit in the text, or the key would
        // come out too short.
        const TMasterKey key = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0xff};
        WriteSettingsFile(".", key);
        QCOMPARE(ReadMasterKeySetting(), key);
        // In Qt's permission flags the mask 0x0077 covers group and others; none of those bits may
        // be set.
        QCOMPARE(QFile::permissions("mapview.ini") & 0x0077, QFileDevice::Permissions());
    }
};

QTEST_APPLESS_MAIN(TestMapKeySetting)
#include "tst_mapkeysetting.moc"
