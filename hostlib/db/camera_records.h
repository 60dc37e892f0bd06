// Camera records of the camera table: the one reader of our host layer
// (Camera::Load, the ptzpatrol tool and the ptzpatrold service use it), and
// camera passwords sealed at rest.
//
// With a key set (HostCameraKeySet), a password is stored sealed: "sealed:v2:"
// followed by the Base64 of 8 bytes of a SHA-256 of what the seal is bound
// to, a fresh 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag,
// with the camera's id, host, port and user bound in as associated data: a
// sealed password copied into another camera's row, or left in a row whose
// host, port or user was changed, does not open (the password must be given
// again, so it never goes to a host it was not given for). "sealed:v1:"
// values (written before, bound to the id alone) still open; sealing again
// (rekey) writes v2. Reading opens them again; a password stored in clear
// text (rows written before, or without a key) is read as it is. A sealed
// password that cannot be opened (no key set, another key, a changed record,
// a damaged value) makes its record unusable: the record says why and
// carries no password, so no login is tried with it.
// No password and no key ever appears in an error text.
//
// The key: 32 bytes in a file of their own, raw or as 64 hexadecimal digits
// (with or without a line end), readable by its owner only, e.g.
//   (umask 077; openssl rand -out /etc/ptzpatrol/camera.key 32)
// Thread-safe.
#ifndef HOSTLIB_CAMERA_RECORDS_H
#define HOSTLIB_CAMERA_RECORDS_H

#include <string>
#include <vector>

#include "host/camera.h"
#include "hostlib/http/camera_link.h"

// One row of the camera table.
struct CameraRecord {
    CameraSettings settings;  // the password opened; "" when `error` is set
    std::string stored;       // the password column as stored (sealed text, or clear)
    bool sealed = false;      // the password is stored sealed
    std::string error;        // "" when usable, else why the password cannot be read
    CameraLink link;          // HTTPS, Basic allowed, pinned certificate (hostlib/http/camera_link.h)
    std::string name;         // what people call it ("" none given)
};

// Reads the rows that `where` selects (an SQL condition on the camera table,
// e.g. "id = 7"; "" for all) in id order, opening their passwords with the
// keys set, and notes each one's snapshot type for newUserDefinedAPI and its
// link for every request to it (HostCameraLinkNote; as Camera::Load, which
// reads through here). 0: read (each record says whether
// it is usable); -1: the statement failed (*records unchanged).
int HostCameraRecordsRead(const std::string& where, std::vector<CameraRecord>* records);

// Sets the key that seals passwords and opens them, read from `path` (see
// above). 0: set for the whole process; -1: `error` says why, naming the
// path (the key set before stays).
int HostCameraKeySet(const std::string& path, std::string* error);
// Adds a key that only opens passwords (the one being replaced, while
// passwords are sealed again with the new key). 0 or -1 as above.
int HostCameraKeyAddOld(const std::string& path, std::string* error);
// Replaces every key at once: the one of `path` seals and opens, the one of
// `oldPath` ("" none) only opens. 0: replaced; -1: `error` says why, naming
// the path, and the keys set before stay (a running service keeps working).
int HostCameraKeysLoad(const std::string& path, const std::string& oldPath, std::string* error);
// Grows by one each time the keys change: a reader of the records reads them
// again with the new keys.
unsigned HostCameraKeysGeneration();
// Forgets every key (their bytes overwritten).
void HostCameraKeysClear();
// Whether a key that seals is set.
bool HostCameraKeyIsSet();

// What the password column of `camera` (its id, host, port and user as they
// are stored in its row) is to hold for `password`: sealed with the key set,
// or the password itself when no key is set. 0: *stored set; -1: sealing
// failed (OpenSSL), *stored unchanged.
int HostCameraPasswordToStore(const CameraSettings& camera, const std::string& password,
                              std::string* stored);
// Reads a file that holds a secret (a key, a token): a regular file, not a
// symbolic link, that group and others may not access; its first `maxBytes`
// bytes go to *bytes (the caller overwrites them when done). 0: read; -1:
// *error says why, as "PATH: why", never with what the file holds.
int HostReadSecretFile(const std::string& path, size_t maxBytes, std::string* bytes,
                       std::string* error);

// Whether stored text is a sealed password (it begins with "sealed:").
bool HostCameraPasswordIsSealed(const std::string& stored);

#endif  // HOSTLIB_CAMERA_RECORDS_H
