/*
 * Checks isEmailAddress() against a table, where each row pairs a text with whether it should be
 * accepted.
 */
#include "service/accountinput.h"

#include <QtTest>

class AccountInputTest : public QObject
{
    Q_OBJECT

private slots:
    void emailShape_data();
    void emailShape();
};

void AccountInputTest::emailShape_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << "user@example.com" << true;
    QTest::newRow("all allowed name characters") << "a.b-c_d9@ex-am_ple.org" << true;
    // A second dot-separated label in the domain makes the address fail, although every part uses
    // allowed characters.
    QTest::newRow("sub-domain") << "user@mail.example.com" << false;
    QTest::newRow("no at sign") << "user.example.com" << false;
    QTest::newRow("space inside") << "us er@example.com" << false;
    QTest::newRow("trailing space") << "user@example.com " << false;
    QTest::newRow("digit top-level domain") << "user@example.c0m" << false;
    QTest::newRow("empty") << "" << false;
    // The plus sign is not among the name characters that the second row shows are accepted.
    QTest::newRow("plus sign") << "user+tag@example.com" << false;
}

void AccountInputTest::emailShape()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QCOMPARE(isEmailAddress(text), accepted);
}

QTEST_GUILESS_MAIN(AccountInputTest)

#include "tst_accountinput.moc"
