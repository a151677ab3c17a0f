// The retry rules as pure logic: which failures are final, how long to wait before the
// next request (a server's Retry-After included), how the retries of one download are
// spaced and bounded, and how a cause reads.
#include "firmware/retrypolicy.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QtTest>

// Tests the retry rules as plain calls, with no network. Failures are built with
// RequestFailure::ofKind, and the tests check RetryPolicy delays, RetryPacer slots and RetryBudget
// counts.
class RetryPolicyTest : public QObject
{
    Q_OBJECT

private slots:
    void definiteAnswersAreFinal_data();
    void definiteAnswersAreFinal();
    void delayGrowsWithinBounds_data();
    void delayGrowsWithinBounds();
    void pacerSpacesOutRetries();
    void retryAfterIsReadAndCapped_data();
    void retryAfterIsReadAndCapped();
    void serversPauseWinsWhenLonger_data();
    void serversPauseWinsWhenLonger();
    void budgetEndsTheRetries();
    void causeReadsAsOneLine_data();
    void causeReadsAsOneLine();
};

// final is what isFinal() must return. Among HTTP statuses only 404, 403 and 410 are final, and
// all the network kinds are retried.
void RetryPolicyTest::definiteAnswersAreFinal_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("final");

    QTest::newRow("404") << int(RequestFailure::HttpStatus) << 404 << true;
    QTest::newRow("403") << int(RequestFailure::HttpStatus) << 403 << true;
    QTest::newRow("410") << int(RequestFailure::HttpStatus) << 410 << true;
    QTest::newRow("refused redirect") << int(RequestFailure::RedirectRefused) << 0 << true;
    QTest::newRow("ignored ranges") << int(RequestFailure::IgnoresRanges) << 0 << true;
    QTest::newRow("no size") << int(RequestFailure::NoSize) << 0 << true;
    QTest::newRow("full disk") << int(RequestFailure::LocalWrite) << 0 << true;
    QTest::newRow("503") << int(RequestFailure::HttpStatus) << 503 << false;
    QTest::newRow("500") << int(RequestFailure::HttpStatus) << 500 << false;
    QTest::newRow("429") << int(RequestFailure::HttpStatus) << 429 << false;
    QTest::newRow("408") << int(RequestFailure::HttpStatus) << 408 << false;
    QTest::newRow("connection refused") << int(RequestFailure::ConnectionRefused) << 0 << false;
    QTest::newRow("host not found") << int(RequestFailure::HostNotFound) << 0 << false;
    QTest::newRow("TLS") << int(RequestFailure::Tls) << 0 << false;
    QTest::newRow("time-out") << int(RequestFailure::TimedOut) << 0 << false;
    QTest::newRow("connection closed") << int(RequestFailure::ConnectionClosed) << 0 << false;
    QTest::newRow("other") << int(RequestFailure::Other) << 0 << false;
}

void RetryPolicyTest::definiteAnswersAreFinal()
{
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(bool, final);
    // Rows that are not HTTP statuses pass status 0. Every row, final or not, must still count as
    // a failure.
    RequestFailure failure = RequestFailure::ofKind(RequestFailure::Kind(kind), QUrl("https://h/x"));
    failure.httpStatus = status;
    QCOMPARE(failure.isFinal(), final);
    QVERIFY(failure.isFailure());
}

// The base doubles with each failure from first: 1000, 2000, 4000. With first 1000 it stays at
// 4000 by the tenth failure.
void RetryPolicyTest::delayGrowsWithinBounds_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("base"); // each delay lies within a fifth of it either way

    QTest::newRow("first failure") << 1000 << 1 << 1000;
    QTest::newRow("second") << 1000 << 2 << 2000;
    QTest::newRow("third") << 1000 << 3 << 4000;
    QTest::newRow("tenth, capped") << 1000 << 10 << 4000;
    QTest::newRow("probe, first") << 500 << 1 << 500;
    QTest::newRow("shortened for tests") << 10 << 2 << 20;
}

void RetryPolicyTest::delayGrowsWithinBounds()
{
    QFETCH(int, first);
    QFETCH(int, failures);
    QFETCH(int, base);
    QSet<int> seen;
    // 500 samples must each lie within a fifth of the base. For base 2000 that is 1600..2400,
    // using integer division.
    for (int i = 0; i < 500; ++i) {
        const int delay = RetryPolicy::delayMs(first, failures);
        QVERIFY2(delay >= base * 4 / 5 && delay <= base * 6 / 5, qPrintable(QString::number(delay)));
        seen.insert(delay);
    }
    // Users who failed together do not all come back at the same moment.
    QVERIFY(seen.size() > 1);
}

// RetryPacer(1000) books retries at least 1000 ms apart. book(wanted) returns the wait from now,
// so four calls asking for 0 get about 0, 1000, 2000 and 3000.
void RetryPolicyTest::pacerSpacesOutRetries()
{
    QElapsedTimer clock;
    clock.start();
    RetryPacer pacer(1000);
    QList<int> delays;
    for (int i = 0; i < 4; ++i)
        delays << pacer.book(0);
    // A retry that wants to wait longer than the next free slot keeps its own delay.
    delays << pacer.book(10000);
    // Each booking is measured from its own call time, so later calls can return up to the elapsed
    // time less. The +1 covers the millisecond rounding.
    const int slack = int(clock.elapsed()) + 1; // the clock moves on between the calls
    for (int i = 0; i < 4; ++i)
        QVERIFY2(delays.at(i) <= i * 1000 && delays.at(i) >= i * 1000 - slack, qPrintable(QString::number(delays.at(i))));
    QVERIFY2(delays.at(4) <= 10000 && delays.at(4) >= 10000 - slack, qPrintable(QString::number(delays.at(4))));
    // The slot after it is booked from there.
    QVERIFY(pacer.book(0) >= 11000 - slack - 1);
}

// delayMs is the pause in milliseconds read from a Retry-After value, capped at kRetryAfterCapMs.
// Values that cannot be read give 0.
void RetryPolicyTest::retryAfterIsReadAndCapped_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("delayMs");

    QTest::newRow("none") << QByteArray() << 0;
    QTest::newRow("seconds") << QByteArray("5") << 5000;
    QTest::newRow("seconds, blanks around") << QByteArray(" 7 ") << 7000;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("just under the cap") << QByteArray("59") << 59000;
    QTest::newRow("beyond the cap") << QByteArray("3600") << RetryPolicy::kRetryAfterCapMs;
    // A number too large for 64 bits still gives the cap rather than an overflowed value.
    QTest::newRow("beyond 64 bits") << QByteArray("99999999999999999999999") << RetryPolicy::kRetryAfterCapMs;
    QTest::newRow("negative") << QByteArray("-5") << 0;
    QTest::newRow("fraction") << QByteArray("1.5") << 0;
    QTest::newRow("words") << QByteArray("soon") << 0;
    // Dates against "now" = Wed, 21 Oct 2015 07:28:00 GMT.
    QTest::newRow("HTTP-date 30 s ahead") << QByteArray("Wed, 21 Oct 2015 07:28:30 GMT") << 30000;
    QTest::newRow("HTTP-date, other zone spelling") << QByteArray("Wed, 21 Oct 2015 07:28:12 +0000") << 12000;
    QTest::newRow("HTTP-date an hour ahead") << QByteArray("Wed, 21 Oct 2015 08:28:00 GMT") << RetryPolicy::kRetryAfterCapMs;
    QTest::newRow("HTTP-date passed") << QByteArray("Wed, 21 Oct 2015 07:27:00 GMT") << 0;
    // The asctime form is read too: 10 s after now gives 10000.
    QTest::newRow("asctime date") << QByteArray("Wed Oct 21 07:28:10 2015") << 10000;
    // Day 32 does not exist, so the date reads as no pause.
    QTest::newRow("broken date") << QByteArray("Wed, 32 Oct 2015 07:28:30 GMT") << 0;
}

void RetryPolicyTest::retryAfterIsReadAndCapped()
{
    QFETCH(QByteArray, header);
    QFETCH(int, delayMs);
    // A fixed now makes the date rows give exact milliseconds.
    const QDateTime now(QDate(2015, 10, 21), QTime(7, 28), Qt::UTC);
    QCOMPARE(RetryPolicy::retryAfterMs(header, now), delayMs);
}

// least and most bound every delay that nextDelayMs returns for the row.
void RetryPolicyTest::serversPauseWinsWhenLonger_data()
{
    QTest::addColumn<int>("retryAfterMs");
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("least");
    QTest::addColumn<int>("most");

    // Without Retry-After, the first failure's backoff of 1000 ±20% gives 800..1200.
    QTest::newRow("nothing asked") << 0 << 1 << 800 << 1200;
    // A 3000 ms pause beats a backoff of about 1000 and is used exactly, with no jitter.
    QTest::newRow("longer than the backoff") << 3000 << 1 << 3000 << 3000;
    // By the third failure the backoff is 4000 ±20%, which beats the server's 500 ms, so
    // 3200..4800.
    QTest::newRow("shorter than the backoff") << 500 << 3 << 3200 << 4800;
}

void RetryPolicyTest::serversPauseWinsWhenLonger()
{
    QFETCH(int, retryAfterMs);
    QFETCH(int, failures);
    QFETCH(int, least);
    QFETCH(int, most);
    RequestFailure failure = RequestFailure::ofKind(RequestFailure::HttpStatus, QUrl("https://h/x"));
    failure.httpStatus = 503;
    failure.retryAfterMs = retryAfterMs;
    for (int i = 0; i < 100; ++i) {
        const int delay = RetryPolicy::nextDelayMs(1000, failures, failure);
        QVERIFY2(delay >= least && delay <= most, qPrintable(QString::number(delay)));
    }
}

// take() succeeds as long as retries are left and decrements the count. Once the count is spent it
// keeps returning false, and left() stays at 0.
void RetryPolicyTest::budgetEndsTheRetries()
{
    RetryBudget budget(3);
    QVERIFY(budget.take());
    QVERIFY(budget.take());
    QCOMPARE(budget.left(), 1);
    QVERIFY(budget.take());
    QVERIFY(!budget.take());
    QVERIFY(!budget.take());
    QCOMPARE(budget.left(), 0);
}

// line reads "<step> failed: <cause> (<url>)". detail fills in the TLS message, the status text or
// the local write error.
void RetryPolicyTest::causeReadsAsOneLine_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("line");

    QTest::newRow("refused, port named") << int(RequestFailure::ConnectionRefused) << 0 << "" << "https://h.test:8443/a.img"
                                         << "Step failed: connection refused by h.test:8443 (https://h.test:8443/a.img)";
    // With no port in the URL, the https default of 443 is named.
    QTest::newRow("refused, default port") << int(RequestFailure::ConnectionRefused) << 0 << "" << "https://h.test/a.img"
                                           << "Step failed: connection refused by h.test:443 (https://h.test/a.img)";
    QTest::newRow("host") << int(RequestFailure::HostNotFound) << 0 << "" << "https://h.test/a.img"
                          << "Step failed: host not found: h.test (https://h.test/a.img)";
    QTest::newRow("TLS") << int(RequestFailure::Tls) << 0 << "The certificate has expired" << "https://h.test/a.img"
                         << "Step failed: TLS failure with h.test:443: The certificate has expired (https://h.test/a.img)";
    QTest::newRow("status") << int(RequestFailure::HttpStatus) << 404 << "Not Found" << "https://h.test/a.img"
                            << "Step failed: HTTP 404 Not Found (https://h.test/a.img)";
    QTest::newRow("ranges") << int(RequestFailure::IgnoresRanges) << 0 << "" << "https://h.test/a.img"
                            << "Step failed: the server ignores byte ranges (https://h.test/a.img)";
    QTest::newRow("full disk") << int(RequestFailure::LocalWrite) << 0 << "dev.imgpacket_3: No space left on device"
                               << "https://h.test/a.img"
                               << "Step failed: cannot write dev.imgpacket_3: No space left on device (https://h.test/a.img)";
}

void RetryPolicyTest::causeReadsAsOneLine()
{
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QString, detail);
    QFETCH(QString, url);
    QFETCH(QString, line);
    // detail is passed when the failure is built. The status is set afterwards, as in the other
    // tests.
    RequestFailure failure = RequestFailure::ofKind(RequestFailure::Kind(kind), QUrl(url), detail);
    failure.httpStatus = status;
    QCOMPARE(failure.line("Step"), line);
}

QTEST_GUILESS_MAIN(RetryPolicyTest)
#include "tst_retrypolicy.moc"
