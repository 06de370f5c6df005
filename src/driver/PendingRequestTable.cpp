/*
 * Owns forwarded requests in a hash map from store() until take() hands one out or
 * discardChannel() drops it. Finding and removing happen under one lock, so two threads racing for
 * a key cannot both get the request.
 */
#include "driver/PendingRequestTable.h"

bool PendingRequestTable::store(std::unique_ptr<PendingRequest> request)
{
    // Built first, because the emplace call below moves the request away.
    const Key key = keyOf(*request);
    std::lock_guard<std::mutex> lock(lock_);
    return requests_.emplace(key, std::move(request)).second;
}

std::shared_ptr<UsbipChannel> PendingRequestTable::channelOf(const Key& key)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = requests_.find(key);
    // The returned reference keeps the channel alive even if the request is taken meanwhile.
    return it == requests_.end() ? nullptr : it->second->channel;
}

std::unique_ptr<PendingRequest> PendingRequestTable::take(const Key& key, const UsbipChannel* channel)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = requests_.find(key);
    // On a channel mismatch the request stays in the map for its own channel.
    if (it == requests_.end() || (channel && it->second->channel.get() != channel))
        return nullptr;
    std::unique_ptr<PendingRequest> r = std::move(it->second);
    requests_.erase(it);
    return r;
}

std::size_t PendingRequestTable::discardChannel(const UsbipChannel* channel)
{
    std::vector<std::unique_ptr<PendingRequest>> dropped;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (auto it = requests_.begin(); it != requests_.end();) {
            if (it->second->channel.get() == channel) {
                dropped.push_back(std::move(it->second));
                it = requests_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Released outside the lock: the last reference may close the channel.
    return dropped.size();
}

std::size_t PendingRequestTable::size() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return requests_.size();
}
