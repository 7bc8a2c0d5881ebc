// Values longer than a store's entries take (the Windows Credential Store's 2,560 bytes), over
// a store in memory that refuses longer entries as that one does.
#include "fixtures/guarded_test.h"
#include "fixtures/in_memory_secure_store.h"
#include "fixtures/task_helpers.h"
#include "fixtures/test_printers.h"
#include "platform/parted_secure_store.h"

#include <QtTest>

using namespace tirvo;

namespace {

constexpr qsizetype kLimit = PartedSecureStore::kCredentialStoreBytes;

// A tunnel's configuration after the route split: hundreds of AllowedIPs.
QString longConfiguration(int ranges)
{
    QStringList allowed;
    for (int i = 0; i < ranges; ++i)
        allowed.append(u"10.%1.%2.0/24"_qs.arg(i / 256).arg(i % 256));
    return u"[Interface]\nPrivateKey = x\n\n[Peer]\nAllowedIPs = "_qs + allowed.join(u", "_qs) + u'\n';
}

} // namespace

class TestPartedSecureStore : public QObject
{
    Q_OBJECT

    test::InMemorySecureStore *m_inner = nullptr;

    std::unique_ptr<PartedSecureStore> store()
    {
        auto inner = std::make_unique<test::InMemorySecureStore>();
        inner->maxValueBytes = kLimit;
        m_inner = inner.get();
        return std::make_unique<PartedSecureStore>(std::move(inner), kLimit);
    }

    bool everyEntryFits() const
    {
        for (const QString &value : std::as_const(m_inner->values)) {
            if (value.toUtf8().size() > kLimit)
                return false;
        }
        return true;
    }

private slots:
    // The store itself refuses a long configuration; through the parts every length reads
    // back as written, characters of several bytes (Cyrillic, a flag's surrogate pairs) never
    // cut, and no entry is longer than the store takes.
    void longValuesRoundTrip_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("empty") << QString();
        QTest::newRow("just fits") << QString(kLimit, u'a');
        QTest::newRow("one byte more") << QString(kLimit + 1, u'a');
        QTest::newRow("a configuration of 600 ranges") << longConfiguration(600);
        QTest::newRow("Cyrillic") << QString(3000, u'Ө');
        QTest::newRow("flags") << QString(u"🇲🇳"_qs).repeated(900);
        QTest::newRow("looks like an index") << QString::fromLatin1(PartedSecureStore::kIndexMark) + u"1:x:y"_qs;
    }

    void longValuesRoundTrip()
    {
        QFETCH(QString, value);
        test::InMemorySecureStore plain;
        plain.maxValueBytes = kLimit;
        if (value.toUtf8().size() > kLimit)
            QVERIFY(test::errorOf<SecureStoreError>(plain.write(u"config"_qs, value)));

        auto parted = store();
        test::await(parted->write(u"config"_qs, value));
        QCOMPARE(test::await(parted->read(u"config"_qs)), std::optional(value));
        QVERIFY(everyEntryFits());
    }

    // Written again, shorter then longer: the old parts go; removed: nothing is left.
    void rewritingAndRemovingLeaveNoParts()
    {
        auto parted = store();
        test::await(parted->write(u"config"_qs, longConfiguration(600)));
        const qsizetype parts = m_inner->values.size() - 1;
        QVERIFY(parts > 1);
        test::await(parted->write(u"config"_qs, u"short"_qs));
        QCOMPARE(m_inner->values.keys(), QStringList{u"config"_qs});
        test::await(parted->write(u"config"_qs, longConfiguration(600)));
        test::await(parted->write(u"config"_qs, longConfiguration(900)));
        QCOMPARE(test::await(parted->read(u"config"_qs)), std::optional(longConfiguration(900)));
        QVERIFY(m_inner->values.size() - 1 > parts);
        test::await(parted->remove(u"config"_qs));
        QVERIFY(m_inner->values.isEmpty());
    }

    // A write that fails half-way leaves the value before it whole.
    void interruptedWriteKeepsTheOldValue()
    {
        auto parted = store();
        test::await(parted->write(u"config"_qs, longConfiguration(600)));
        m_inner->writesBeforeFailing = 2;
        QVERIFY(test::errorOf<SecureStoreError>(parted->write(u"config"_qs, longConfiguration(900))));
        m_inner->writesBeforeFailing = -1;
        QCOMPARE(test::await(parted->read(u"config"_qs)), std::optional(longConfiguration(600)));
    }

    // Parts that do not add up to their index are a failed read, never a value.
    void damagedPartsAreAFailedRead_data()
    {
        QTest::addColumn<int>("damage");
        QTest::newRow("a part changed") << 0;
        QTest::newRow("a part missing") << 1;
        QTest::newRow("the index damaged") << 2;
    }

    void damagedPartsAreAFailedRead()
    {
        QFETCH(int, damage);
        auto parted = store();
        test::await(parted->write(u"config"_qs, longConfiguration(600)));
        const QString part = m_inner->values.lastKey() == u"config"_qs ? m_inner->values.firstKey()
                                                                         : m_inner->values.lastKey();
        QVERIFY(part.startsWith(u"config#"_qs));
        if (damage == 0)
            m_inner->values[part].replace(u"10."_qs, u"11."_qs);
        else if (damage == 1)
            m_inner->values.remove(part);
        else
            m_inner->values[u"config"_qs].chop(3);
        QVERIFY(test::errorOf<SecureStoreError>(parted->read(u"config"_qs)));
    }
};

TIRVO_GUARDED_TEST_MAIN(TestPartedSecureStore)
#include "tst_parted_secure_store.moc"
