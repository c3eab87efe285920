#include "transfer/filesource.h"

#include "net/connectioninterface.h"

FileSource::FileSource(const UserMeta& peer, DownloadInterface* download, ConnectionInterface* connection)
    : peer_(peer), download_(download), connection_(connection) {
    (void)download_;
}

bool FileSource::isPeer(const UserMeta* peer) { return peer && peer_.sameUser(peer); }

bool FileSource::usesConnection(ConnectionInterface* connection) {
    if (!connection) return false;
    if (connection == connection_) return true;
    UserMeta* peer = connection->userMeta();
    return peer && peer_.sameUser(peer);
}

void FileSource::connectionClosed(ConnectionInterface* connection) {
    if (connection && connection == connection_) connection_ = nullptr;
}
