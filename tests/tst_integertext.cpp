// The integer text rule shared by the index file and the scale box.
#include "storage/Errors.h"
#include "storage/IntegerText.h"

#include <QTest>

using namespace mapview;

// Feeds byte strings to TryStrToInt and StrToInt and checks which texts count as integers and what
// they give. converts_data fills a table that Qt Test hands to converts one row at a time. In the
// rows marked invalid the 0 is a filler that is not compared. Those rows check only for an empty
// result; the exception and its message are checked by errorMessageQuotesTextUnchanged.
class TestIntegerText : public QObject {
    Q_OBJECT

private slots:
    void converts_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("value");
        QTest::newRow("decimal") << QByteArray("100") << true << 100;
        QTest::newRow("leading zeros") << QByteArray("007") << true << 7;
        QTest::newRow("plus sign") << QByteArray("+7") << true << 7;
        QTest::newRow("minus zero") << QByteArray("-0") << true << 0;
        QTest::newRow("leading blanks") << QByteArray("   5") << true << 5;
        QTest::newRow("largest") << QByteArray("2147483647") << true << 2147483647;
        // The literal 2147483648 does not fit an int, so the smallest int is built as -2147483647
        // - 1.
        QTest::newRow("smallest") << QByteArray("-2147483648") << true << int(-2147483647 - 1);
        QTest::newRow("dollar hex") << QByteArray("$8000") << true << 32768;
        QTest::newRow("0x hex") << QByteArray("0x10000") << true << 65536;
        QTest::newRow("0X hex, mixed case") << QByteArray("0XaBc") << true << 0xabc;
        QTest::newRow("x hex negated") << QByteArray("-x10") << true << -16;
        QTest::newRow("X hex") << QByteArray("X1f") << true << 31;
        // Hex digits are a 32-bit pattern read as two's complement: 4294967295 - 4294967296 = -1.
        // Decimal text does not wrap, so 2147483648 is refused below.
        QTest::newRow("eight F is -1") << QByteArray("$FFFFFFFF") << true << -1;
        QTest::newRow("hex sign bit") << QByteArray("$80000000") << true << int(-2147483647 - 1);
        // The sign acts on the signed value: $FFFFFFFF is already -1, and negating it gives 1.
        QTest::newRow("negated -1 is 1") << QByteArray("-$FFFFFFFF") << true << 1;
        // Nine digits pass here while the nine of $100000000 fail: the value is limited, not the
        // digit count.
        QTest::newRow("hex leading zeros") << QByteArray("$000000001") << true << 1;

        QTest::newRow("empty") << QByteArray("") << false << 0;
        QTest::newRow("blanks only") << QByteArray("  ") << false << 0;
        QTest::newRow("trailing blank") << QByteArray("5 ") << false << 0;
        QTest::newRow("blank after sign") << QByteArray("- 5") << false << 0;
        QTest::newRow("tab is not a blank") << QByteArray("\t5") << false << 0;
        QTest::newRow("sign alone") << QByteArray("-") << false << 0;
        QTest::newRow("prefix alone") << QByteArray("$") << false << 0;
        QTest::newRow("0x alone") << QByteArray("0x") << false << 0;
        QTest::newRow("two signs") << QByteArray("+-5") << false << 0;
        QTest::newRow("too large") << QByteArray("2147483648") << false << 0;
        QTest::newRow("too small") << QByteArray("-2147483649") << false << 0;
        QTest::newRow("hex over 32 bits") << QByteArray("$100000000") << false << 0;
        QTest::newRow("hex digit in decimal") << QByteArray("12a") << false << 0;
        QTest::newRow("decimal point") << QByteArray("1.5") << false << 0;
        // The literal is split because a hex escape takes in every hex digit after it, and \xBF100
        // would be one escape.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF"
                                                       "100")
                                         << false << 0;
        QTest::newRow("huge decimal") << QByteArray("99999999999999999999999") << false << 0;
    }

    void converts() {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(int, value);
        const auto result = TryStrToInt(std::string_view(text.constData(), text.size()));
        QCOMPARE(result.has_value(), valid);
        if (valid) {
            QCOMPARE(*result, value);
            QCOMPARE(StrToInt(std::string_view(text.constData(), text.size())), value);
        }
    }

    void errorMessageQuotesTextUnchanged() {
        try {
            // The leading blank alone would be accepted; the trailing one causes the error, and
            // the message must keep both.
            StrToInt(" 5 ");
            QFAIL("no error raised");
        } catch (const EConvertError& e) {
            QCOMPARE(QString(e.what()), QString("' 5 ' is not a valid integer value"));
        }
    }
};

QTEST_APPLESS_MAIN(TestIntegerText)
#include "tst_integertext.moc"
