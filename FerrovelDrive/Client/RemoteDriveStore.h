#pragma once
// The drive store over one folder another Mac (the host) shares. Each operation becomes one drive
// request through the multiplexer of the host's drive channel, and its reply becomes the store's
// values again. Some answers never cross the wire: the root and capacity come from the manifest entry;
// writes on a share that takes none, writes too large and handles this store did not open are refused
// here; byte-range locks are not offered; and a stat of the node just written is answered from the
// attributes the write's own reply carried.
//
// A folder's listing read from its start is kept: for `keptListingNanos` after each of its pages came,
// lookups of the names and stats of the entries of that page are answered from it, as a file manager
// asks them right after a listing; once listed to its end, a name missing from it is missing for as
// long. A name of a page that is no longer fresh costs one request, that page asked again from where
// it started. Any change sent through this store (of names, sizes, dates or contents) drops every
// kept listing first.
//
// Calls block their caller until the reply, the deadline or the channel's end (never under a lock);
// the multiplexer's owner reaps deadlines, so every call returns.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FerrovelCore/Drive/DriveMessage.h"
#include "FerrovelDrive/Client/DriveMultiplexer.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"

namespace ferrovel {

class RemoteDriveStore final : public DriveStore {
public:
    // A reply and the slot epoch its request's send set.
    struct SentReply {
        DriveMessage reply;
        uint64_t epoch = 0;
    };

    // The most listing pages one lookup reads (two million entries) before it gives up.
    static constexpr size_t lookupPageLimit = 4096;
    // How long a complete listing answers lookups and stats: the shortest time the mount keeps a
    // folder's attributes.
    static constexpr uint64_t keptListingNanos = 1'000'000'000;
    // The most folders whose listings are kept or being read at once.
    static constexpr size_t keptListingLimit = 64;
    // The most folders whose pages (where each started and its first name) are still kept, to find
    // names by, after their listings went to make room for others.
    static constexpr size_t keptIndexLimit = 1024;
    // A folder this store made answers for the names it did not put there, as a complete kept listing
    // does: for keptListingNanos after it was made or this store last added to it, and never longer
    // than this after it was made.
    static constexpr uint64_t madeFolderNanos = 5'000'000'000;
    static constexpr size_t madeFolderLimit = 1024;

    // Sends nothing; the multiplexer is the host's, shared with its other shares.
    static std::shared_ptr<RemoteDriveStore> make(DriveManifestShare share, DriveNodeID root,
                                                  std::shared_ptr<DriveMultiplexer> multiplexer);

    const DriveManifestShare& share() const { return share_; }
    // The host's multiplexer, for callers that mint IDs of requests they send through send().
    const std::shared_ptr<DriveMultiplexer>& multiplexer() const { return multiplexer_; }

    // Sends one request and waits for its reply (of any case, error included). While the multiplexer
    // is full it waits for a pending request to end first; a deadline, an offline peer or a closed
    // channel throw offline. A send of a request that may change a node's attributes empties the slot
    // of answered attributes and moves its epoch on first; one that only reads, opens or closes keeps it.
    SentReply send(const DriveMessage& message, bool dataDeadline);

    DriveNodeID root() const override { return root_; }
    DriveCapacity capacity() override;
    DriveNodeAttributes attributes(DriveNodeID node) override;
    DriveNodeAttributes setAttributes(const DriveAttributeUpdate& update, DriveNodeID node) override;
    DriveDirectoryEntry lookup(std::string_view name, DriveNodeID directory) override;
    DriveDirectoryPage enumerate(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                 int64_t limit) override;
    DriveHandleID open(DriveNodeID node, DriveOpenMode mode) override;
    void close(DriveHandleID handle) override;
    Bytes read(DriveHandleID handle, uint64_t offset, int64_t length) override;
    int64_t write(DriveHandleID handle, uint64_t offset, ByteView data) override;
    DriveDirectoryEntry createFile(std::string_view name, DriveNodeID directory) override;
    DriveDirectoryEntry createDirectory(std::string_view name, DriveNodeID directory) override;
    void remove(std::string_view name, DriveNodeID directory) override;
    void rename(DriveNodeID sourceDirectory, std::string_view sourceName, DriveNodeID destinationDirectory,
                std::string_view destinationName) override;
    std::vector<std::string> listExtendedAttributes(DriveNodeID node) override;
    Bytes extendedAttribute(std::string_view name, DriveNodeID node) override;
    void setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID node) override;
    void removeExtendedAttribute(std::string_view name, DriveNodeID node) override;
    void lock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length,
              bool exclusive) override;
    void unlock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length) override;

private:
    // The host's handle as its open result gave it, and the node it opened.
    struct WireHandle {
        uint64_t handleID = 0;
        uint64_t generation = 0;
        DriveNodeID nodeID;
    };
    struct PostWriteAttributes {
        DriveNodeID node;
        DriveNodeAttributes attributes;
    };
    // Attributes of the node last written or created, kept only while no later request of this store
    // that may change attributes was sent; taken by the next stat of that node.
    struct PostWriteSlot {
        std::optional<PostWriteAttributes> value;
        uint64_t epoch = 0;  // requests sent through this store that may change attributes, wrapping
    };
    // Keeps attributes a reply answered with, unless a request that may change them went out since
    // the send that set `epoch`.
    void keepAnswered(uint64_t epoch, DriveNodeID node, const DriveNodeAttributes& attributes);

    // One page of a kept listing: where it was asked from, which entries it gave, until when they
    // answer.
    struct KeptPage {
        std::optional<DriveDirectoryCursor> from;
        size_t first = 0;
        size_t count = 0;
        uint64_t until = 0;  // the multiplexer's clock
    };
    // A folder's listing as its pages came in, from its first page on.
    struct KeptListing {
        std::vector<DriveDirectoryEntry> entries;
        std::vector<size_t> pageOf;  // by entry
        std::vector<KeptPage> pages;
        std::unordered_map<std::string, size_t> byName;  // the name in its composed form
        std::unordered_map<DriveNodeID, size_t> byNode;
        std::optional<DriveDirectoryCursor> nextCursor;  // where the next page of this reading starts
        bool complete = false;
        uint64_t completeUntil = 0;  // a name missing from it is missing from the folder before then
        uint64_t changes = 0;        // changes_ when its first page was asked for
        // A change went out after it was read: its pages only tell where a name sorts and where to
        // ask from; it never grows or answers on its own again.
        bool frozen = false;
    };
    // The pages of a listing that went to make room: where each started, its size, its first name.
    struct PageIndex {
        std::vector<KeptPage> pages;
        std::vector<std::string> firsts;
        uint64_t keptAt = 0;  // indexUses_ when kept
    };
    // What a kept listing says of a name, under listingsMutex_.
    struct KeptAnswer {
        std::optional<DriveDirectoryEntry> entry;  // fresh: no request needed
        bool missing = false;                      // fresh and complete, and the name is not in it
        std::optional<KeptPage> page;              // stale, but the page that held the name
    };
    RemoteDriveStore(DriveManifestShare share, DriveNodeID root,
                     std::shared_ptr<DriveMultiplexer> multiplexer);

    // A change goes out: no listing read before it is trusted.
    void dropKeptListings();
    // What this store knows of the folders it made (MadeFolder), under madeMutex_.
    void madeFolder(DriveNodeID parent, const std::string& key, DriveNodeID folder);
    void addedTo(DriveNodeID folder, const std::string& key, std::optional<DriveNodeID> made);
    void forgetMade(DriveNodeID folder);
    bool missingFromMade(DriveNodeID folder, const std::string& key);
    // Adds a page that arrived for `after` to the folder's listing when it continues it.
    void keepPage(DriveNodeID directory, std::optional<DriveDirectoryCursor> after, uint64_t changes,
                  const DriveDirectoryPage& page);
    // One enumerate request, its reply as a page; nothing kept.
    DriveDirectoryPage fetchPage(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                 int64_t limit);
    KeptAnswer keptAnswer(DriveNodeID directory, const std::string& key, uint64_t now);
    // The kept page where `name` sorts among the first names of the folder's kept pages, in the order
    // the host lists names; none when there is no kept listing or it does not follow that order.
    std::optional<KeptPage> pageWhereSorts(DriveNodeID directory, const std::string& name);
    // A stale page asked for again: kept fresh when it holds the same names as before, else the
    // listing is dropped. When that page is the folder's whole listing (`whole`: it started the
    // listing and nothing followed it), the listing is complete and fresh again.
    void refreshPage(DriveNodeID directory, const KeptPage& page, uint64_t changes,
                     const DriveDirectoryPage& again, bool whole);

    DriveMultiplexer::Outcome wait(const DriveMessage& message, bool dataDeadline);
    std::optional<WireHandle> handle(DriveHandleID id) const;
    bool refusesWrites() const;
    // Offers an answer of attributes(of:) to the observation trace, tagged with where it came from.
    void traceStat(const char* role, DriveNodeID node, const DriveNodeAttributes& attributes) const;

    const DriveManifestShare share_;
    const DriveNodeID root_;
    const std::shared_ptr<DriveMultiplexer> multiplexer_;
    mutable std::mutex handlesMutex_;
    std::unordered_map<DriveHandleID, WireHandle> handles_;
    std::mutex slotMutex_;
    PostWriteSlot slot_;
    // A folder this store made, empty then, and the names it put there since (composed forms, with
    // the folders among them), whose host made nothing else there as far as this store can tell.
    struct MadeFolder {
        std::unordered_map<std::string, std::optional<DriveNodeID>> names;
        uint64_t until = 0;      // the multiplexer's clock
        uint64_t madeUntil = 0;  // until may not pass it
    };
    std::mutex madeMutex_;
    std::unordered_map<DriveNodeID, MadeFolder> made_;
    std::mutex listingsMutex_;
    uint64_t changes_ = 0;  // changes sent through this store
    std::unordered_map<DriveNodeID, KeptListing> listings_;
    std::unordered_map<DriveNodeID, PageIndex> indexes_;
    uint64_t indexUses_ = 0;
};

}  // namespace ferrovel
