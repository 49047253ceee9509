// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProcess>
#include <QString>

#include <functional>
#include <memory>

// A network of the test's own: a fresh network namespace whose one interface is its loopback,
// held by a process of the test's, where servers and the real program run and packets are
// dropped at will. The machine's own network takes no part. A normal user gets it inside a user
// namespace of its own (where the user counts as root); root needs none. It ends with this
// object, and everything a test started in it ends with the test.
class PrivateNetwork
{
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork &) = delete;
    PrivateNetwork &operator=(const PrivateNetwork &) = delete;

    bool isValid() const { return m_problem.isEmpty(); }
    // Why there is none, for a test to skip with.
    QString problem() const { return m_problem; }

    // Joins the namespace: for a child between fork and exec, system calls only, while this
    // object lives. A child that cannot join ends at once with exit code 126, rather than run
    // on the machine's network.
    std::function<void()> entering() const;

    // Drops every packet sent to the TCP port: a SYN goes unanswered, a data segment is never
    // acknowledged. Empty on success, else what the packet filter said.
    QString dropTo(int port) const;

    static QString filterProgram();

private:
    QString runFilter(const QString &rules) const;

    QString m_problem;
    std::unique_ptr<QProcess> m_holder;
    int m_userNamespace = -1;
    int m_netNamespace = -1;
};
