#ifndef KZ_SIM_DIR_TEST_H
#define KZ_SIM_DIR_TEST_H

#include "kz_app_fixtures.h"

#include <QObject>
#include <QtTest>

#include <memory>

// The base of a test suite on the simulated chips: a fresh simulation
// directory (KZ_SIM_DIR) for each test function, made before it and removed
// after it. Lives on the test's thread; owns the directory.
class KZ_simDirTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_sim = std::make_unique<kz_app_sim_dir>();
        QVERIFY(m_sim->isValid());
    }
    void cleanup() { m_sim.reset(); }

protected:
    std::unique_ptr<kz_app_sim_dir> m_sim;
};

#endif // KZ_SIM_DIR_TEST_H
