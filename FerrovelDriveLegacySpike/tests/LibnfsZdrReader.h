#pragma once
// libnfs's own XDR routines over our bytes, as the oracle the server's encodings are checked against.
extern "C" {
#include <nfsc/libnfs-raw-nfs4.h>
#include <nfsc/libnfs-zdr.h>
}

#include "FerrovelCore/Bytes.h"

namespace ferrovel::testing {

// A libnfs reader over a copy of the bytes; what it allocates while decoding goes when it does.
class ZdrReader {
public:
    explicit ZdrReader(const Bytes& bytes) : bytes_(bytes) {
        libnfs_zdrmem_create(&zdr_, reinterpret_cast<caddr_t>(bytes_.data()),
                             static_cast<uint32_t>(bytes_.size()), ZDR_DECODE);
    }
    ~ZdrReader() { libnfs_zdr_destroy(&zdr_); }
    ZdrReader(const ZdrReader&) = delete;
    ZdrReader& operator=(const ZdrReader&) = delete;
    ZDR* get() { return &zdr_; }
    uint32_t position() { return libnfs_zdr_getpos(&zdr_); }
    bool atEnd() { return position() == bytes_.size(); }

private:
    Bytes bytes_;
    ZDR zdr_{};
};

}  // namespace ferrovel::testing
