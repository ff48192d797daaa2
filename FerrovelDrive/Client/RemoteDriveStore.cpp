/*
 * Offers a shared folder on another machine as a store: each operation becomes one or more request
 * messages, and the calling thread blocks until the multiplexer delivers the outcome. Most
 * operations go through send and then replyAs, which turns error replies into exceptions. Around
 * that sit short-lived memories that save requests: the attributes last answered by a write or
 * create, listed pages per folder, and the names put into folders made here. send discards the
 * first two before a request that could make them wrong, and counters (an epoch and changes_) keep
 * late replies from restoring them. No store mutex is held while a request is out or while another
 * is taken.
 */
#include "FerrovelDrive/Client/RemoteDriveStore.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDrive/Client/DriveObservationTrace.h"
#include "FerrovelDrive/Wire/DriveStoreWireMapping.h"

namespace ferrovel {

namespace {

using Kind = DriveStoreError::Kind;

// The expected reply's record; an error reply throws its store error (unsupported where the code has
// none), any other case throws unsupported. Correlation is the multiplexer's, so IDs are not checked.
template <typename Expected>
Expected replyAs(DriveMessage&& reply) {
    // Moves the record out of the reply, so the message must not be used for its payload
    // afterwards.
    if (auto* expected = std::get_if<Expected>(&reply.payload))
        return std::move(*expected);
    if (const auto* error = reply.as<DriveError>())
        throw DriveStoreWireMapping::storeError(error->code).value_or(DriveStoreError(Kind::unsupported));
    throw DriveStoreError(Kind::unsupported);
}

// The attribute conversion can throw a store error, so a single entry that does not convert fails
// the whole page or create it came with.
DriveDirectoryEntry entryFrom(const DriveDirectoryEntryWire& wire) {
    return DriveDirectoryEntry{DriveNodeID{wire.nodeID}, wire.name,
                               DriveStoreWireMapping::nodeAttributes(wire.attributes)};
}

// Whether a request may change what the share holds or shows: all but those that only read.
bool changesTheShare(const DriveMessage& message) {
    if (const auto* open = message.as<DriveOpenRequest>())
        return (open->mode & DriveOpenModeBits::write) != 0;
    // Written as a list of the readers, so a kind of request not named here counts as a change.
    // That costs some kept listings at worst, where the opposite default could leave outdated ones
    // in use.
    return !(message.as<DriveEnumerateRequest>() || message.as<DriveStatRequest>() ||
             message.as<DriveReadRequest>() || message.as<DriveListXattrRequest>() ||
             message.as<DriveReadXattrRequest>() || message.as<DriveCloseRequest>());
}

// Whether a request leaves every node's attributes as they were: the attributes the last write or
// create answered with still stand after it.
bool leavesAttributes(const DriveMessage& message) {
    // Unlike changesTheShare, this counts an open for writing as harmless. A create followed by an
    // open and a stat depends on it: the open drops the kept listings but leaves the attributes
    // that the create answered with.
    return message.as<DriveEnumerateRequest>() || message.as<DriveStatRequest>() ||
           message.as<DriveReadRequest>() || message.as<DriveListXattrRequest>() ||
           message.as<DriveReadXattrRequest>() || message.as<DriveOpenRequest>() ||
           message.as<DriveCloseRequest>();
}

// The key a name is kept under: its composed form, under which canonically equal names meet.
std::string nameKey(const std::string& name) {
    // ASCII text is its own composed form, so the conversion is skipped. A name that cannot be
    // converted is kept under its own bytes.
    if (UnicodeText::isASCII(name))
        return name;
    return UnicodeText::nfc(name).value_or(name);
}

// Where `name` goes among `listed` in the order a host lists a folder (the file browser's order of this
// process's locale): how many of them sort before it. None when `listed` is not itself in that order,
// so that its host cannot be taken to list that way.
std::optional<size_t> placeAmong(const std::vector<std::string>& listed, const std::string& name) {
    // Sorts a copy with the name added, then walks both lists. For listed a, c and name b the
    // sorted copy is a, b, c: a matches, b sets the place to 1, c matches, and 1 is returned. For
    // listed c, a the first comparison already differs and there is no answer.
    std::vector<std::string> sorted = listed;
    sorted.push_back(name);
    UnicodeText::sortInFileBrowserOrder(sorted);
    std::optional<size_t> place;
    for (size_t i = 0, j = 0; i < sorted.size(); ++i) {
        // Only the first equal string is taken as the added name. If the name is also listed, its
        // second copy is matched against the list like any other, and the place is that of the
        // first.
        if (!place && sorted[i] == name) {
            place = i;
            continue;
        }
        if (j >= listed.size() || sorted[i] != listed[j++])
            return std::nullopt;
    }
    return place;
}

// A count the wire carries in 32 bits; anything else cannot be encoded and is refused before sending.
uint32_t wireCount(int64_t count) {
    // Zero passes. The range is tested before the cast, which would otherwise wrap: -1 would
    // become 4294967295.
    if (count < 0 || count > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        throw DriveStoreError(Kind::invalidName);
    return static_cast<uint32_t>(count);
}

}  // namespace

std::shared_ptr<RemoteDriveStore> RemoteDriveStore::make(DriveManifestShare share, DriveNodeID root,
                                                         std::shared_ptr<DriveMultiplexer> multiplexer) {
    return std::shared_ptr<RemoteDriveStore>(
        new RemoteDriveStore(std::move(share), root, std::move(multiplexer)));
}

RemoteDriveStore::RemoteDriveStore(DriveManifestShare share, DriveNodeID root,
                                   std::shared_ptr<DriveMultiplexer> multiplexer)
    : share_(std::move(share)), root_(root), multiplexer_(std::move(multiplexer)) {}

// MARK: sending

DriveMultiplexer::Outcome RemoteDriveStore::wait(const DriveMessage& message, bool dataDeadline) {
    struct Latch {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<DriveMultiplexer::Outcome> outcome;
    };
    // Shared with the callback, which notifies after releasing the mutex. The waiter may wake and
    // return before that notify, so a latch on this stack could be gone by then.
    const auto latch = std::make_shared<Latch>();
    multiplexer_->request(message, dataDeadline, [latch](DriveMultiplexer::Outcome outcome) {
        {
            std::lock_guard lock(latch->mutex);
            latch->outcome = std::move(outcome);
        }
        latch->done.notify_one();
    });
    std::unique_lock lock(latch->mutex);
    // The predicate covers an outcome that arrives before the wait begins as well as a spurious
    // wake-up.
    latch->done.wait(lock, [&] { return latch->outcome.has_value(); });
    return std::move(*latch->outcome);
}

// Sends one request and returns the reply with the epoch it was sent under. Transport failures are
// thrown here; an error reply is returned like any other, for replyAs to throw.
RemoteDriveStore::SentReply RemoteDriveStore::send(const DriveMessage& message, bool dataDeadline) {
    // Comes before the request goes out, so that a page fetched across the change is recognised by
    // its older count and not kept.
    if (changesTheShare(message))
        dropKeptListings();
    const bool keepsSlot = leavesAttributes(message);
    uint64_t epoch = 0;
    {
        // Clearing, advancing and reading happen under one lock, so each request that may alter
        // attributes has an epoch of its own. Two overlapping writes may get 5 and 6; the answer
        // to 5 then no longer matches in keepAnswered, whichever reply comes first.
        std::lock_guard lock(slotMutex_);
        if (!keepsSlot) {
            slot_.value.reset();
            ++slot_.epoch;
        }
        epoch = slot_.epoch;
    }
    std::optional<std::string> description;
    // Made once, before sending, and left empty for requests that change nothing. The log calls
    // below depend on it being set.
    if (DebugTrace::isEnabled())
        description = DriveObservationTrace::describeMutation(message);

    DriveMultiplexer::Outcome outcome = wait(message, dataDeadline);
    // A full multiplexer: this request waits for a pending one to end, as a file system call waits
    // for its turn, rather than failing a program that opened many files at once.
    while (std::holds_alternative<DriveMultiplexer::Error>(outcome) &&
           std::get<DriveMultiplexer::Error>(outcome) == DriveMultiplexer::Error::tooManyInFlight &&
           multiplexer_->waitForRoom())
        outcome = wait(message, dataDeadline);
    // tooManyInFlight gets here only when waitForRoom returned false, and is reported as a busy
    // host; the other multiplexer errors all become offline.
    if (const auto* failure = std::get_if<DriveMultiplexer::Error>(&outcome)) {
        const DriveStoreError error(*failure == DriveMultiplexer::Error::tooManyInFlight ? Kind::hostBusy
                                                                                         : Kind::offline);
        if (description)
            DebugTrace::log("drive", [&] {
                return fmt::format("client {} \u2192 failed {}", *description, error.what());
            });
        throw error;
    }
    DriveMessage reply = std::get<DriveMessage>(std::move(outcome));
    if (description) {
        DebugTrace::log("drive", [&] {
            if (const auto* refused = reply.as<DriveError>())
                return fmt::format("client {} \u2192 refused code={} {}", *description,
                                   DriveRPCErrorCodeName(refused->code), refused->detail);
            return fmt::format("client {} \u2192 ok", *description);
        });
    }
    return SentReply{std::move(reply), epoch};
}

// Returns a copy, so the lock is not held while a request uses the handle. Another thread may
// close it in the meantime.
std::optional<RemoteDriveStore::WireHandle> RemoteDriveStore::handle(DriveHandleID id) const {
    std::lock_guard lock(handlesMutex_);
    const auto found = handles_.find(id);
    if (found == handles_.end())
        return std::nullopt;
    return found->second;
}

// A write limit of zero counts as read-only, whatever the share's flag says.
bool RemoteDriveStore::refusesWrites() const {
    return share_.readOnly || share_.capacity.maximumWriteBytes == 0;
}

void RemoteDriveStore::traceStat(const char* role, DriveNodeID node,
                                 const DriveNodeAttributes& attributes) const {
    if (!DebugTrace::isEnabled())
        return;
    // Gives nothing for a node without a begun observation, so of all stats only those of nodes
    // opened for writing while tracing was on are logged.
    const auto detail = DriveObservationTrace::observeSize(share_.shareID, node.rawValue, attributes.size,
                                                           multiplexer_->now());
    if (detail)
        DebugTrace::log("drive", [&] {
            return DriveObservationTrace::statLine(role, share_.shareID, node.rawValue, *detail);
        });
}

// MARK: the store

DriveCapacity RemoteDriveStore::capacity() {
    // Answered from the share's description without a request, so the free counts do not follow
    // writes made through this store.
    const DriveCapacityWire& c = share_.capacity;
    return DriveCapacity{c.totalBytes, c.freeBytes,        c.totalFiles,
                         c.freeFiles,  c.maximumReadBytes, c.maximumWriteBytes};
}

// Tries three sources in order: the slot left by the last write or create, a listed page that has
// not expired, then a stat request.
DriveNodeAttributes RemoteDriveStore::attributes(DriveNodeID node) {
    std::optional<DriveNodeAttributes> local;
    {
        std::lock_guard lock(slotMutex_);
        if (slot_.value && slot_.value->node == node) {
            local = slot_.value->attributes;
            // The slot answers one call and is then empty; a second stat of the same node goes on
            // to the listings or the host.
            slot_.value.reset();
        }
    }
    if (!local) {
        const uint64_t now = multiplexer_->now();
        std::lock_guard lock(listingsMutex_);
        for (const auto& [directory, kept] : listings_) {
            const auto found = kept.byNode.find(node);
            // Each page expires by itself, so an entry is judged by the page it was listed in and
            // not by its folder. An expired copy in one folder does not end the search, since the
            // node may be listed in another.
            if (found != kept.byNode.end() && now < kept.pages[kept.pageOf[found->second]].until) {
                local = kept.entries[found->second].attributes;
                break;
            }
        }
    }
    if (local) {
        traceStat("client-local", node, *local);
        return *local;
    }
    auto sent = send(DriveStatRequest{multiplexer_->mintOperationID(), share_.shareID, node.rawValue}, false);
    const DriveNodeAttributes attributes =
        DriveStoreWireMapping::nodeAttributes(replyAs<DriveStatResult>(std::move(sent.reply)).attributes);
    traceStat("client", node, attributes);
    return attributes;
}

DriveNodeAttributes RemoteDriveStore::setAttributes(const DriveAttributeUpdate& update, DriveNodeID node) {
    DriveSetAttributesRequest request{
        multiplexer_->mintOperationID(), share_.shareID, node.rawValue, update.size, update.creationDate,
        update.modificationDate,         update.flags};
    // Sending this empties the slot. The attributes answered are returned but not kept, so a stat
    // that follows finds no slot value.
    auto sent = send(request, false);
    return DriveStoreWireMapping::nodeAttributes(
        replyAs<DriveSetAttributesResult>(std::move(sent.reply)).attributes);
}

// Ends the answers of all listings but keeps their entries: an old listing still tells lookup
// which page to ask again for a name.
void RemoteDriveStore::dropKeptListings() {
    std::lock_guard lock(listingsMutex_);
    // Advanced even when no listing is kept, because a page may be on its way that was asked for
    // before the change.
    ++changes_;
    for (auto& [directory, kept] : listings_) {
        // A frozen listing takes no further pages, since pages from before and after a change may
        // not fit together. A fresh reading from the start replaces it, and refreshPage can revive
        // one of a single page.
        kept.frozen = true;
        kept.complete = false;
        kept.completeUntil = 0;
        // No time is below zero, so the test now < until fails for this page from here on.
        for (auto& page : kept.pages)
            page.until = 0;
    }
}

// Files a fetched page under its folder. The changes argument must have been read before the
// request was sent; a count read afterwards would let a page from before a change pass as current.
void RemoteDriveStore::keepPage(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                uint64_t changes, const DriveDirectoryPage& page) {
    const uint64_t until = multiplexer_->now() + keptListingNanos;
    std::lock_guard lock(listingsMutex_);
    if (changes != changes_)
        return;  // a change went out while the page was on its way
    auto found = listings_.find(directory);
    // A page asked for without a cursor starts a new reading, and whatever was kept for the folder
    // is replaced. A later page is taken only if it continues the reading exactly where it
    // stopped.
    if (!after) {
        if (found == listings_.end()) {
            if (listings_.size() >= keptListingLimit) {
                // The listing whose answers end first goes; one still being read counts as ended.
                auto oldest = listings_.begin();
                for (auto it = listings_.begin(); it != listings_.end(); ++it)
                    if (it->second.completeUntil < oldest->second.completeUntil)
                        oldest = it;
                // Its pages stay, to find names by: a folder of many pages is not walked again.
                if (oldest->second.pages.size() > 1) {
                    // Makes room by dropping the index with the lowest keptAt, a counter that
                    // rises with each index stored and is not a time.
                    if (indexes_.size() >= keptIndexLimit) {
                        auto first = indexes_.begin();
                        for (auto it = indexes_.begin(); it != indexes_.end(); ++it)
                            if (it->second.keptAt < first->second.keptAt)
                                first = it;
                        indexes_.erase(first);
                    }
                    PageIndex index;
                    index.keptAt = ++indexUses_;
                    // Keeps the first name and the starting cursor of each page that has entries.
                    // The entries themselves go, so first and until are stored as 0 and such a
                    // page serves for asking again, not for answering.
                    for (const KeptPage& page : oldest->second.pages)
                        if (page.count > 0) {
                            index.firsts.push_back(oldest->second.entries[page.first].name);
                            index.pages.push_back(KeptPage{page.from, 0, page.count, 0});
                        }
                    indexes_.insert_or_assign(oldest->first, std::move(index));
                }
                listings_.erase(oldest);
            }
            found = listings_.emplace(directory, KeptListing{}).first;
            // The listing takes the place of the folder's index; pageWhereSorts looks at the index
            // only when there is no listing.
            indexes_.erase(directory);
        }
        found->second = KeptListing{};
        found->second.changes = changes;
    } else if (found == listings_.end() || found->second.complete || found->second.frozen ||
               found->second.nextCursor != after) {
        return;  // not the next page of a reading this store follows
    }
    KeptListing& kept = found->second;
    const size_t pageIndex = kept.pages.size();
    // Must come before the entries are added, as their present number is where this page begins.
    // After a page of 100, a page of 40 gets first 100 and count 40, and entry 120 has pageOf 1.
    kept.pages.push_back(KeptPage{after, kept.entries.size(), page.entries.size(), until});
    for (const auto& entry : page.entries) {
        // Two names with the same composed form share one key, and the later position wins.
        kept.byName.insert_or_assign(nameKey(entry.name), kept.entries.size());
        kept.byNode.insert_or_assign(entry.id, kept.entries.size());
        kept.entries.push_back(entry);
        kept.pageOf.push_back(pageIndex);
    }
    kept.nextCursor = page.nextCursor;
    // Without a next cursor the folder has been read to its end, which is what allows a name to be
    // declared missing.
    if (!page.nextCursor) {
        kept.complete = true;
        kept.completeUntil = until;
    }
}

// Answers in one of four ways: the entry while its page is fresh, the page to ask again once it
// has expired, missing when a complete and unexpired listing lacks the name, or nothing at all,
// which means unknown.
RemoteDriveStore::KeptAnswer RemoteDriveStore::keptAnswer(DriveNodeID directory, const std::string& key,
                                                          uint64_t now) {
    std::lock_guard lock(listingsMutex_);
    KeptAnswer answer;
    const auto found = listings_.find(directory);
    if (found == listings_.end())
        return answer;
    const KeptListing& kept = found->second;
    const auto entry = kept.byName.find(key);
    if (entry == kept.byName.end()) {
        answer.missing = kept.complete && now < kept.completeUntil;
        return answer;
    }
    const KeptPage& page = kept.pages[kept.pageOf[entry->second]];
    if (now < page.until)
        answer.entry = kept.entries[entry->second];
    else
        answer.page = page;
    return answer;
}

// Puts a page that was asked for again in place of its old copy. The page must have entries,
// because its first position is used to find the page's record; both calls in lookup pass only
// such pages.
void RemoteDriveStore::refreshPage(DriveNodeID directory, const KeptPage& page, uint64_t changes,
                                   const DriveDirectoryPage& again, bool whole) {
    const uint64_t until = multiplexer_->now() + keptListingNanos;
    std::lock_guard lock(listingsMutex_);
    const auto found = listings_.find(directory);
    if (found == listings_.end() || changes != changes_)
        return;
    KeptListing& kept = found->second;
    // The range is checked first because the listing may have been replaced by a shorter one since
    // the page was copied. Then names and ids must agree at each position.
    bool same = again.entries.size() == page.count && page.first + page.count <= kept.entries.size();
    for (size_t i = 0; same && i < page.count; ++i)
        same = kept.entries[page.first + i].name == again.entries[i].name &&
               kept.entries[page.first + i].id == again.entries[i].id;
    if (!same) {
        listings_.erase(found);  // the folder changed: its next lookup lists it again
        return;
    }
    // With names and ids equal, only the attributes can be new, so byName and byNode still point
    // to the right positions.
    for (size_t i = 0; i < page.count; ++i)
        kept.entries[page.first + i] = again.entries[i];
    kept.pages[kept.pageOf[page.first]].until = until;
    // A folder of one page that was read whole is as good as newly listed and may answer for
    // missing names again. With two pages, refreshing one says nothing of the other, so the
    // listing stays as it was.
    if (whole && !page.from && kept.pages.size() == 1 && kept.entries.size() == page.count) {
        kept.frozen = false;
        kept.complete = true;
        kept.nextCursor.reset();
        kept.completeUntil = until;
    }
}

// Finds the page whose range should hold a name, from the first names of the pages. Gives none
// when nothing is kept or the kept order is not the one used here.
std::optional<RemoteDriveStore::KeptPage> RemoteDriveStore::pageWhereSorts(DriveNodeID directory,
                                                                           const std::string& name) {
    // Copied under the lock so that the sorting in placeAmong runs without it.
    std::vector<std::string> firsts;
    std::vector<KeptPage> pages;
    {
        std::lock_guard lock(listingsMutex_);
        const auto found = listings_.find(directory);
        if (found != listings_.end()) {
            for (const KeptPage& page : found->second.pages)
                if (page.count > 0) {
                    firsts.push_back(found->second.entries[page.first].name);
                    pages.push_back(page);
                }
        } else if (const auto index = indexes_.find(directory); index != indexes_.end()) {
            firsts = index->second.firsts;
            pages = index->second.pages;
        } else {
            return std::nullopt;
        }
    }
    // The first page with entries must be the one read without a cursor, or names sorting before
    // it would have no page.
    if (pages.empty() || pages.front().from)
        return std::nullopt;
    const auto place = placeAmong(firsts, name);
    if (!place)
        return std::nullopt;
    // With first names a, k, t the name m has place 2 and belongs to page 1. A name before a has
    // place 0 and still gets page 0. The name k itself has place 1 and gets page 0, where the one
    // extra entry lookup asks for can reach it.
    return pages[*place == 0 ? 0 : *place - 1];
}

// Records a new folder as known to be empty, after entering it in its parent if that was made here
// too.
void RemoteDriveStore::madeFolder(DriveNodeID parent, const std::string& key, DriveNodeID folder) {
    // Called before the lock is taken, since addedTo takes the same mutex.
    addedTo(parent, key, folder);
    const uint64_t now = multiplexer_->now();
    std::lock_guard lock(madeMutex_);
    // Forgetting everything is harmless: what is lost is a shortcut, and later lookups ask the
    // host.
    if (made_.size() >= madeFolderLimit)
        made_.clear();
    // The first limit moves on with each name added; the second is fixed now and caps it, so
    // steady use cannot stretch the folder's time without end.
    made_[folder] = MadeFolder{{}, now + keptListingNanos, now + madeFolderNanos};
}

void RemoteDriveStore::addedTo(DriveNodeID folder, const std::string& key, std::optional<DriveNodeID> made) {
    const uint64_t now = multiplexer_->now();
    std::lock_guard lock(madeMutex_);
    const auto found = made_.find(folder);
    if (found == made_.end())
        return;
    // An expired folder is dropped and not renewed, as its list of names can no longer be relied
    // on.
    MadeFolder& known = found->second;
    if (now >= known.until) {
        made_.erase(found);
        return;
    }
    // The value is the node of a child folder and is empty for a file; remove uses it to forget
    // the child folder as well.
    known.names.insert_or_assign(key, made);
    known.until = std::min(now + keptListingNanos, known.madeUntil);
}

void RemoteDriveStore::forgetMade(DriveNodeID folder) {
    std::lock_guard lock(madeMutex_);
    made_.erase(folder);
}

// True only for a folder made here whose time has not run out and that lacks the name. False means
// not known, not that the name exists.
bool RemoteDriveStore::missingFromMade(DriveNodeID folder, const std::string& key) {
    const uint64_t now = multiplexer_->now();
    std::lock_guard lock(madeMutex_);
    const auto found = made_.find(folder);
    if (found == made_.end())
        return false;
    if (now >= found->second.until) {
        made_.erase(found);
        return false;
    }
    return !found->second.names.contains(key);
}

// Goes from the cheapest source to the dearest: folders made here, kept listings, one page asked
// again, and last a reading of the folder from its start. Each step ends the search only when it
// is sure, by returning the entry or throwing notFound.
DriveDirectoryEntry RemoteDriveStore::lookup(std::string_view name, DriveNodeID directory) {
    const std::string wanted(name);
    const std::string key = nameKey(wanted);
    // A copy into a folder this store just made looks each name up before creating it.
    if (missingFromMade(directory, key))
        throw DriveStoreError(Kind::notFound);
    const KeptAnswer kept = keptAnswer(directory, key, multiplexer_->now());
    if (kept.entry)
        return *kept.entry;
    if (kept.missing)
        throw DriveStoreError(Kind::notFound);
    if (kept.page && kept.page->count > 0) {
        // One request: the page the name was listed in, asked again from the cursor it started at.
        uint64_t changes = 0;
        {
            // Read before the request, so that refreshPage can tell whether a change went out
            // while the page was being fetched.
            std::lock_guard lock(listingsMutex_);
            changes = changes_;
        }
        std::optional<DriveDirectoryPage> again;
        try {
            again = fetchPage(directory, kept.page->from, static_cast<int64_t>(kept.page->count));
        } catch (const DriveStoreError& error) {
            // A cursor the host no longer accepts only makes this shortcut useless, and the search
            // goes on below. Other errors go to the caller.
            if (error.kind() != Kind::staleCursor)
                throw;
        }
        if (again) {
            // Must come before the loop, which may move an entry out of the page that is stored
            // here.
            refreshPage(directory, *kept.page, changes, *again, !again->nextCursor);
            for (auto& entry : again->entries)
                if (driveTextEqual(entry.name, wanted))
                    return std::move(entry);
        }
    }
    // A name the kept listing does not hold: the page where it sorts, asked again, holds it or shows it
    // missing when the name falls inside that page (or before the folder's first name, or after its
    // last). Only where that is not sure is the folder read from its start.
    if (const auto place = kept.page ? std::nullopt : pageWhereSorts(directory, key)) {
        // Entered only for a name without a kept page. One that was just missed in its own page
        // may have moved anywhere, so it goes straight to the full reading.
        uint64_t changes = 0;
        {
            std::lock_guard lock(listingsMutex_);
            changes = changes_;
        }
        std::optional<DriveDirectoryPage> again;
        try {
            // One entry past the page, so that a name sorting after its last one is seen to be missing.
            again = fetchPage(directory, place->from,
                              static_cast<int64_t>(
                                  std::min<size_t>(place->count + 1, DriveWireLimits::maxDirectoryPageSize)));
        } catch (const DriveStoreError& error) {
            if (error.kind() != Kind::staleCursor)
                throw;
        }
        if (again) {
            // Cut to the old count because refreshPage demands equal lengths; with the extra entry
            // each unchanged page would look changed.
            DriveDirectoryPage asKept = *again;
            if (asKept.entries.size() > place->count)
                asKept.entries.resize(place->count);
            // An extra entry shows that the folder reaches beyond this page, so the page is the
            // whole folder only if the count is exact and no cursor follows.
            refreshPage(directory, *place, changes, asKept,
                        !again->nextCursor && again->entries.size() == place->count);
            std::vector<std::string> names;
            names.reserve(again->entries.size());
            for (auto& entry : again->entries) {
                if (driveTextEqual(entry.name, wanted))
                    return std::move(entry);
                // Composed like the key it is compared with; otherwise an accented name in
                // decomposed form could spoil the order check.
                names.push_back(nameKey(entry.name));
            }
            // Say a middle page comes back as b, d, f with more to follow. The name c has place 1
            // and is certainly missing. The name a has place 0 and might be on the page before,
            // and g has place 3 and might be on the one after, so both need the full reading.
            if (const auto inside = placeAmong(names, key)) {
                const bool afterFirst = *inside > 0 || !place->from;
                const bool beforeLast = *inside < names.size() || !again->nextCursor;
                if (afterFirst && beforeLast)
                    throw DriveStoreError(Kind::notFound);
            }
        }
    }
    std::optional<DriveDirectoryCursor> cursor;
    for (size_t page = 0; page < lookupPageLimit; ++page) {
        // Goes through enumerate rather than fetchPage, so the pages passed on the way are kept
        // for the next lookups, including the one that holds the name.
        DriveDirectoryPage listing = enumerate(directory, cursor, DriveWireLimits::maxDirectoryPageSize);
        for (auto& entry : listing.entries)
            if (driveTextEqual(entry.name, wanted))
                return std::move(entry);
        if (!listing.nextCursor)
            throw DriveStoreError(Kind::notFound);
        // A host that hands back the cursor it was asked from would keep this lookup for ever.
        if (cursor && *listing.nextCursor == *cursor)
            throw DriveStoreError(Kind::staleCursor);
        cursor = listing.nextCursor;
    }
    // Reached after lookupPageLimit pages without an end. The name is neither found nor shown to
    // be missing, so this is not notFound.
    throw DriveStoreError(Kind::staleCursor);
}

// Fetches one page and stores nothing; the caller decides between keepPage and refreshPage. A
// missing cursor is sent as 0, and a limit that does not fit 32 bits throws before anything is
// forgotten or sent.
DriveDirectoryPage RemoteDriveStore::fetchPage(DriveNodeID directory,
                                               std::optional<DriveDirectoryCursor> after, int64_t limit) {
    DriveEnumerateRequest request{multiplexer_->mintOperationID(), share_.shareID, directory.rawValue,
                                  after ? after->rawValue : 0, wireCount(limit)};
    // What the folder holds is what the host lists from here on.
    forgetMade(directory);
    auto sent = send(request, false);
    DriveEnumerateResult result = replyAs<DriveEnumerateResult>(std::move(sent.reply));
    DriveDirectoryPage page;
    page.entries.reserve(result.entries.size());
    for (const auto& entry : result.entries)
        page.entries.push_back(entryFrom(entry));
    if (result.cursor)
        page.nextCursor = DriveDirectoryCursor{*result.cursor};
    return page;
}

DriveDirectoryPage RemoteDriveStore::enumerate(DriveNodeID directory,
                                               std::optional<DriveDirectoryCursor> after, int64_t limit) {
    uint64_t changes = 0;
    {
        // The count is read before the fetch and handed to keepPage, which refuses the page if it
        // has moved since.
        std::lock_guard lock(listingsMutex_);
        changes = changes_;
    }
    DriveDirectoryPage page = fetchPage(directory, after, limit);
    keepPage(directory, after, changes, page);
    return page;
}

DriveHandleID RemoteDriveStore::open(DriveNodeID node, DriveOpenMode mode) {
    const bool writing = mode.contains(DriveOpenMode::write());
    // Refused here without asking the host, and before an operation ID is used.
    if (writing && refusesWrites()) {
        DebugTrace::log("drive", [&] {
            return fmt::format(
                "client refused open(write) before the wire share={} node={} readOnly={} maxWriteBytes={}",
                DriveObservationTrace::sharePrefix(share_.shareID), node.rawValue,
                share_.readOnly ? "true" : "false", share_.capacity.maximumWriteBytes);
        });
        throw DriveStoreError(Kind::readOnly);
    }
    uint8_t bits = 0;
    if (mode.contains(DriveOpenMode::read()))
        bits |= DriveOpenModeBits::read;
    if (writing)
        bits |= DriveOpenModeBits::write | DriveOpenModeBits::postWriteAttributes;
    auto sent =
        send(DriveOpenRequest{multiplexer_->mintOperationID(), share_.shareID, node.rawValue, bits}, false);
    const DriveOpenResult opened = replyAs<DriveOpenResult>(std::move(sent.reply));
    const DriveHandleID id{opened.handleID};
    {
        std::lock_guard lock(handlesMutex_);
        // The generation is kept with the handle because reads, writes and the close send it back.
        // The node is kept so that write and close can name the file without another request.
        handles_.insert_or_assign(id, WireHandle{opened.handleID, opened.generation, node});
    }
    // Only after the host has granted the open, so a refused one leaves no entry in the trace
    // table.
    if (writing && DebugTrace::isEnabled())
        DriveObservationTrace::beginObservation(share_.shareID, node.rawValue, multiplexer_->now());
    return id;
}

void RemoteDriveStore::close(DriveHandleID id) {
    WireHandle closing;
    {
        std::lock_guard lock(handlesMutex_);
        const auto found = handles_.find(id);
        if (found == handles_.end())
            throw DriveStoreError(Kind::staleHandle);
        closing = found->second;
        // Removed before the request goes out: of two threads closing the same handle one gets
        // staleHandle, and the handle is gone here even if the host refuses the close.
        handles_.erase(found);
    }
    auto sent = send(DriveCloseRequest{multiplexer_->mintOperationID(), share_.shareID, closing.handleID,
                                       closing.generation},
                     false);
    // Placed before replyAs, which may throw, so an error reply still ends the observation.
    DriveObservationTrace::endObservation(share_.shareID, closing.nodeID.rawValue);
    replyAs<DriveCloseResult>(std::move(sent.reply));
}

Bytes RemoteDriveStore::read(DriveHandleID id, uint64_t offset, int64_t length) {
    const auto wire = handle(id);
    if (!wire)
        throw DriveStoreError(Kind::staleHandle);
    const uint32_t count = wireCount(length);
    auto sent = send(DriveReadRequest{multiplexer_->mintOperationID(), share_.shareID, wire->handleID,
                                      wire->generation, offset, count},
                     true);
    Bytes data = replyAs<DriveReadResult>(std::move(sent.reply)).data;
    // Callers get at most the bytes they asked for, even from a reply that carries more. A shorter
    // reply is passed on as it is.
    if (data.size() > count)
        data.resize(count);
    return data;
}

int64_t RemoteDriveStore::write(DriveHandleID id, uint64_t offset, ByteView data) {
    const auto wire = handle(id);
    if (!wire)
        throw DriveStoreError(Kind::staleHandle);
    if (refusesWrites()) {
        DebugTrace::log("drive", [&] {
            return fmt::format(
                "client refused write before the wire share={} handle={} readOnly={} maxWriteBytes={}",
                DriveObservationTrace::sharePrefix(share_.shareID), id.rawValue,
                share_.readOnly ? "true" : "false", share_.capacity.maximumWriteBytes);
        });
        throw DriveStoreError(Kind::readOnly);
    }
    // The lower of the share's limit and the wire's limit holds. Data above it is refused as a
    // whole and not split, so callers have to cut their writes to size.
    const uint64_t cap =
        std::min<uint64_t>(share_.capacity.maximumWriteBytes, DriveWireLimits::maximumWriteBytes);
    if (data.size() > cap)
        throw DriveStoreError(Kind::invalidName);
    auto sent = send(DriveWriteRequest{multiplexer_->mintOperationID(), share_.shareID, wire->handleID,
                                       wire->generation, offset, Bytes(data.begin(), data.end())},
                     true);
    const DriveWriteResult written = replyAs<DriveWriteResult>(std::move(sent.reply));
    // Attributes are optional in the reply. When present, they serve the next stat of this node,
    // which then needs no request.
    if (written.attributes) {
        std::optional<DriveNodeAttributes> attributes;
        try {
            attributes = DriveStoreWireMapping::nodeAttributes(*written.attributes);
        } catch (const DriveStoreError&) {
            // A kind that does not convert only leaves the slot empty; the write itself succeeded.
        }
        if (attributes)
            keepAnswered(sent.epoch, wire->nodeID, *attributes);
    }
    // Held to the size of the data: for 4096 bytes given, an answer of 5000 returns 4096 and one
    // of 1000 returns 1000.
    return static_cast<int64_t>(std::min<uint64_t>(written.bytesWritten, data.size()));
}

// Stores attributes for the next stat unless a request that may alter some node's attributes was
// sent after the one that brought them. There is one slot for the whole store, so a new answer
// displaces that of another node.
void RemoteDriveStore::keepAnswered(uint64_t epoch, DriveNodeID node, const DriveNodeAttributes& attributes) {
    std::lock_guard lock(slotMutex_);
    if (slot_.epoch == epoch)
        slot_.value = PostWriteAttributes{node, attributes};
}

DriveDirectoryEntry RemoteDriveStore::createFile(std::string_view name, DriveNodeID directory) {
    auto sent = send(DriveCreateFileRequest{multiplexer_->mintOperationID(), share_.shareID,
                                            directory.rawValue, std::string(name)},
                     false);
    DriveDirectoryEntry entry;
    try {
        entry = entryFrom(replyAs<DriveCreateFileResult>(std::move(sent.reply)).entry);
    } catch (const DriveStoreError& error) {
        if (error.kind() == Kind::alreadyExists)
            forgetMade(directory);  // the host has a name this store did not put there
        throw;
    }
    // Only after the host's success, so a failed create does not make the name count as present.
    // No node is passed, as a file has no names of its own to forget.
    addedTo(directory, nameKey(std::string(name)), std::nullopt);
    // The new file's stat, asked right after (its open between), is the one its create answered with.
    keepAnswered(sent.epoch, entry.id, entry.attributes);
    return entry;
}

DriveDirectoryEntry RemoteDriveStore::createDirectory(std::string_view name, DriveNodeID directory) {
    auto sent = send(DriveCreateDirectoryRequest{multiplexer_->mintOperationID(), share_.shareID,
                                                 directory.rawValue, std::string(name)},
                     false);
    DriveDirectoryEntry entry;
    try {
        // The conversion is inside the try as well, so nothing is recorded unless the whole entry
        // could be read.
        entry = entryFrom(replyAs<DriveCreateDirectoryResult>(std::move(sent.reply)).entry);
    } catch (const DriveStoreError& error) {
        if (error.kind() == Kind::alreadyExists)
            forgetMade(directory);
        throw;
    }
    // Makes the next lookups inside the new folder answer notFound without a request, until its
    // time runs out or it is listed.
    madeFolder(directory, nameKey(std::string(name)), entry.id);
    keepAnswered(sent.epoch, entry.id, entry.attributes);
    return entry;
}

void RemoteDriveStore::remove(std::string_view name, DriveNodeID directory) {
    auto sent = send(DriveRemoveRequest{multiplexer_->mintOperationID(), share_.shareID, directory.rawValue,
                                        std::string(name)},
                     false);
    // Throws on a refusal, which leaves the known names as they were, since the item is still
    // there.
    replyAs<DriveRemoveResult>(std::move(sent.reply));
    const std::string key = nameKey(std::string(name));
    std::lock_guard lock(madeMutex_);
    if (const auto found = made_.find(directory); found != made_.end()) {
        if (const auto child = found->second.names.find(key); child != found->second.names.end()) {
            // Done before the name is erased, as the child's node is read from that very record.
            if (child->second)
                made_.erase(*child->second);  // a folder gone: its node may name another one day
            found->second.names.erase(child);
        }
    }
}

void RemoteDriveStore::rename(DriveNodeID sourceDirectory, std::string_view sourceName,
                              DriveNodeID destinationDirectory, std::string_view destinationName) {
    auto sent = send(DriveRenameRequest{multiplexer_->mintOperationID(), share_.shareID,
                                        sourceDirectory.rawValue, std::string(sourceName),
                                        destinationDirectory.rawValue, std::string(destinationName)},
                     false);
    // As in remove, a refusal throws first and the known folders stay.
    replyAs<DriveRenameResult>(std::move(sent.reply));
    // Names move between folders, and one may replace another: what was known is known no more.
    std::lock_guard lock(madeMutex_);
    made_.clear();
}

std::vector<std::string> RemoteDriveStore::listExtendedAttributes(DriveNodeID node) {
    // Sent as a plain read: kept listings and the attribute slot survive it.
    auto sent =
        send(DriveListXattrRequest{multiplexer_->mintOperationID(), share_.shareID, node.rawValue}, false);
    return replyAs<DriveListXattrResult>(std::move(sent.reply)).names;
}

Bytes RemoteDriveStore::extendedAttribute(std::string_view name, DriveNodeID node) {
    auto sent = send(DriveReadXattrRequest{multiplexer_->mintOperationID(), share_.shareID, node.rawValue,
                                           std::string(name)},
                     false);
    return replyAs<DriveReadXattrResult>(std::move(sent.reply)).value;
}

void RemoteDriveStore::setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID node) {
    // The data is copied into the request, so the caller's view need only last for this call.
    // Sending it drops kept listings and the slot, as it counts as a change.
    auto sent = send(DriveSetXattrRequest{multiplexer_->mintOperationID(), share_.shareID, node.rawValue,
                                          std::string(name), Bytes(data.begin(), data.end())},
                     false);
    replyAs<DriveSetXattrResult>(std::move(sent.reply));
}

void RemoteDriveStore::removeExtendedAttribute(std::string_view name, DriveNodeID node) {
    auto sent = send(DriveRemoveXattrRequest{multiplexer_->mintOperationID(), share_.shareID, node.rawValue,
                                             std::string(name)},
                     false);
    replyAs<DriveRemoveXattrResult>(std::move(sent.reply));
}

// Fails without a request whatever the arguments, so no lock state is held here or on the host.
void RemoteDriveStore::lock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t, bool) {
    throw DriveStoreError(Kind::unsupported);
}

void RemoteDriveStore::unlock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t) {
    throw DriveStoreError(Kind::unsupported);
}

}  // namespace ferrovel
