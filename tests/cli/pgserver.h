#pragma once
// A PostgreSQL server of the test's own in a scratch folder: initdb, pg_ctl, a unix socket in
// that folder and no TCP port. PostgreSQL refuses to run as root, so as root the server runs
// as the user postgres (or nobody) through setpriv.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

class PgServer
{
public:
    // Where Debian puts the server's programs; PATH otherwise.
    static QString binDir()
    {
        const QString fromEnv = qEnvironmentVariable("KV5826R_PG_BIN");
        if (!fromEnv.isEmpty())
            return fromEnv;
        for (const char *v : {"17", "16", "15", "14", "13"}) {
            const QString d = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(QLatin1String(v));
            if (QFileInfo(d + QStringLiteral("/pg_ctl")).isExecutable())
                return d;
        }
        return QString();
    }
    static bool available() { return !binDir().isEmpty(); }

    ~PgServer() { stop(); }

    // initdb and start; false with the reason in error(). The superuser postgres logs in
    // without a password; every other role needs its password (scram-sha-256).
    bool start()
    {
        m_dir.setAutoRemove(true);
        if (!m_dir.isValid())
            return fail(QStringLiteral("no scratch folder"));
        m_data = m_dir.filePath(QStringLiteral("data"));
        if (::geteuid() == 0) {
            const struct passwd *pw = ::getpwnam("postgres");
            if (!pw)
                pw = ::getpwnam("nobody");
            if (!pw)
                return fail(QStringLiteral("no unprivileged user to run the server"));
            m_user = QString::fromLocal8Bit(pw->pw_name);
            if (::chown(QFile::encodeName(m_dir.path()).constData(), pw->pw_uid, pw->pw_gid) != 0)
                return fail(QStringLiteral("cannot give the scratch folder to %1").arg(m_user));
        }
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup);
        if (!runAsServer(QStringLiteral("initdb"),
                         {QStringLiteral("-D"), m_data, QStringLiteral("-U"), QStringLiteral("postgres"),
                          QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                          QStringLiteral("--no-sync")}))
            return false;
        QFile hba(m_data + QStringLiteral("/pg_hba.conf"));
        if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            hba.write("local all postgres trust\nlocal all all scram-sha-256\n") < 0)
            return fail(QStringLiteral("cannot write pg_hba.conf"));
        hba.close();
        return startServer();
    }

    bool startServer()
    {
        return runAsServer(
            QStringLiteral("pg_ctl"),
            {QStringLiteral("-D"), m_data, QStringLiteral("-l"), m_dir.filePath(QStringLiteral("server.log")),
             QStringLiteral("-o"),
             QStringLiteral("-k %1 -p %2 -c listen_addresses='' -c fsync=off").arg(m_dir.path()).arg(port()),
             QStringLiteral("-w"), QStringLiteral("start")});
    }

    // A fast stop: open sessions are ended, their transactions rolled back.
    bool stopServer()
    {
        return runAsServer(QStringLiteral("pg_ctl"),
                           {QStringLiteral("-D"), m_data, QStringLiteral("-m"), QStringLiteral("fast"),
                            QStringLiteral("-w"), QStringLiteral("stop")});
    }

    void stop()
    {
        if (m_running)
            stopServer();
    }

    static int port() { return 54329; }
    QString socketDir() const { return m_dir.path(); }
    QString error() const { return m_error; }

    // A connection string for the database name, as user (postgres without a password).
    QString url(const QString &db, const QString &user = QStringLiteral("postgres")) const
    {
        return QStringLiteral("host=%1 port=%2 user=%3 dbname=%4").arg(socketDir()).arg(port()).arg(user, db);
    }

    // One statement as the superuser; the rows, each row's fields joined by '|'. Empty with
    // the message in *error on failure.
    QStringList sql(const QString &db, const QString &statement, QString *error = nullptr) const
    {
        QStringList rows;
        PGconn *c = PQconnectdb(url(db).toUtf8().constData());
        if (PQstatus(c) != CONNECTION_OK) {
            if (error)
                *error = QString::fromUtf8(PQerrorMessage(c));
            PQfinish(c);
            return rows;
        }
        PQsetNoticeProcessor(
            c, [](void *, const char *) {}, nullptr);
        PGresult *r = PQexec(c, statement.toUtf8().constData());
        if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
            if (error)
                *error = QString::fromUtf8(PQerrorMessage(c));
        } else if (error) {
            error->clear();
        }
        for (int i = 0; i < PQntuples(r); ++i) {
            QStringList fields;
            for (int j = 0; j < PQnfields(r); ++j)
                fields << QString::fromUtf8(PQgetvalue(r, i, j));
            rows << fields.join(QLatin1Char('|'));
        }
        PQclear(r);
        PQfinish(c);
        return rows;
    }

    // A fresh database of the given name.
    bool createDatabase(const QString &db)
    {
        QString e;
        sql(QStringLiteral("postgres"), QStringLiteral("DROP DATABASE IF EXISTS %1").arg(db), &e);
        sql(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(db), &e);
        return e.isEmpty() || fail(e);
    }

private:
    bool fail(const QString &why)
    {
        m_error = why;
        return false;
    }

    bool runAsServer(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        const QString path = binDir() + QLatin1Char('/') + program;
        if (m_user.isEmpty())
            p.start(path, args);
        else
            p.start(QStringLiteral("setpriv"),
                    QStringList{QStringLiteral("--reuid=") + m_user, QStringLiteral("--regid=") + m_user,
                                QStringLiteral("--clear-groups"), path} +
                        args);
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return fail(QStringLiteral("%1 failed: %2").arg(program, QString::fromLocal8Bit(p.readAll())));
        if (program == QLatin1String("pg_ctl"))
            m_running = args.constLast() == QLatin1String("start");
        return true;
    }

    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/kv-pg-XXXXXX")};
    QString m_data;
    QString m_user;
    QString m_error;
    bool m_running = false;
};
