#pragma once

#include <QString>

#include <memory>

class QTemporaryDir;

// The private per-connection directory "engine-XXXXXX" below dataDirectory()/runtime.
// Its run marker "owner.json" names the client process that made it, so that a later
// client can remove directories whose owner died.
class EngineDirectory
{
public:
    EngineDirectory();
    ~EngineDirectory();
    EngineDirectory(const EngineDirectory &) = delete;
    EngineDirectory &operator=(const EngineDirectory &) = delete;

    static QString runtimeFolder();

    // Creates the protected runtime folder, a fresh engine directory (replacing the one
    // held before) and its run marker. Fails with a user-facing text.
    bool prepare(QString *error);

    // The current engine directory, empty when none is held.
    QString path() const;

    // Deletes the current engine directory with all its content.
    void remove();

    // Removes the engine directories in `runtimeFolder` whose marker names a process
    // that is gone or whose pid now belongs to another process. Reports nothing.
    static void cleanupStale(const QString &runtimeFolder = EngineDirectory::runtimeFolder());

private:
    std::unique_ptr<QTemporaryDir> m_directory;
};
