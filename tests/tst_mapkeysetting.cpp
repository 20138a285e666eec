// The map key setting: where it comes from, its form, and that its value
// never reaches a message.
#include "Errors.h"
#include "MapKeySetting.h"
#include "TestSupport.h"

#include <QtTest>

using namespace mapview;
using namespace mapview::test;

class TestMapKeySetting : public QObject {
    Q_OBJECT

private slots:
    void reads_data() {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QByteArray>("key"); // 16 hex digits expected
        QTest::newRow("plain") << QByteArray("[map]\nMasterKey=0123456789abcdef\n")
                               << QByteArray("0123456789abcdef");
        QTest::newRow("upper case, blanks, CR LF")
            << QByteArray("; comment\r\n[ Map ]\r\n  masterkey = 0123456789ABCDEF \r\n")
            << QByteArray("0123456789abcdef");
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
        QTest::newRow("too short") << QByteArray("0123456789abcde");
        QTest::newRow("too long") << QByteArray("0123456789abcdef0");
        QTest::newRow("not hex") << QByteArray("0123456789abcdeg");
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
            if (!value.isEmpty()) {
                QVERIFY2(!message.contains(value), qPrintable(message));
            }
        }
    }

    void writtenSettingReadsBack() {
        TScratchFolder folder;
        const TMasterKey key = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0xff};
        WriteSettingsFile(".", key);
        QCOMPARE(ReadMasterKeySetting(), key);
        QCOMPARE(QFile::permissions("mapview.ini") & 0x0077, QFileDevice::Permissions());
    }
};

QTEST_APPLESS_MAIN(TestMapKeySetting)
#include "tst_mapkeysetting.moc"
