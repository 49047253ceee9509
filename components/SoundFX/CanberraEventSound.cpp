// SPDX-License-Identifier: GPL-3.0-or-later
#include "CanberraEventSound.h"

#include "AlsaWavePlayer.h"
#include "SharedLibrary.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <canberra.h>
#include <dlfcn.h>
#include <link.h>

namespace {

constexpr const char *kDefaultSound = "bell";

constexpr std::array<std::pair<const char *, const char *>, 7> kThemeSounds{{
    {"SystemStart", "service-login"},
    {"SystemEnd", "service-logout"},
    {"SystemDefault", kDefaultSound},
    {"SystemQuestion", "window-question"},
    {"SystemExclamation", "dialog-warning"},
    {"SystemAsterisk", "dialog-information"},
    {"SystemHand", "dialog-error"},
}};

// A backend reports a cancelled sound's end at once or within moments; one that has not by then
// is stuck, and the context is better left alone than destroyed under it.
constexpr std::chrono::seconds kEndsGrace{1};

// Backends live in the library's own module folder, ".../libcanberra-<version>/libcanberra-alsa.so".
bool isBackendModule(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return false;
    const std::size_t folderStart = path.rfind('/', slash - 1) + 1;
    return path.substr(folderStart, slash - folderStart).starts_with("libcanberra-");
}

// Destroying a context unloads its backend module. The ALSA backend's destroy returns as soon as
// its last player thread has said it is done, but that thread still has to return through the
// module's code, and with the module gone the program dies on its way out. Waiting for the ends
// the backend reports does not cover this, as it reports them before its thread winds down. So
// whatever backends are loaded stay loaded for the life of the process: their handles are never
// closed.
void keepBackendsLoaded()
{
    std::vector<std::string> backends;
    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *found) {
            if (info->dlpi_name && isBackendModule(info->dlpi_name))
                static_cast<std::vector<std::string> *>(found)->emplace_back(info->dlpi_name);
            return 0;
        },
        &backends);
    for (const std::string &path : backends)
        dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// The libcanberra calls this program makes.
struct Canberra
{
    decltype(&ca_context_create) contextCreate = nullptr;
    decltype(&ca_context_change_props) contextChangeProps = nullptr;
    decltype(&ca_context_open) contextOpen = nullptr;
    decltype(&ca_context_play_full) contextPlayFull = nullptr;
    decltype(&ca_context_cancel) contextCancel = nullptr;
    decltype(&ca_context_destroy) contextDestroy = nullptr;
    decltype(&ca_proplist_create) proplistCreate = nullptr;
    decltype(&ca_proplist_sets) proplistSets = nullptr;
    decltype(&ca_proplist_destroy) proplistDestroy = nullptr;
};

// Loaded on the first event sound; nullptr when the library or a function of it is missing, which
// is treated like having no device.
const Canberra *canberra()
{
    using SharedLibrary::Symbol;
    static const std::optional<Canberra> loaded = SharedLibrary::load<Canberra>(
        "libcanberra.so.0", Symbol{&Canberra::contextCreate, "ca_context_create"},
        Symbol{&Canberra::contextChangeProps, "ca_context_change_props"},
        Symbol{&Canberra::contextOpen, "ca_context_open"}, Symbol{&Canberra::contextPlayFull, "ca_context_play_full"},
        Symbol{&Canberra::contextCancel, "ca_context_cancel"}, Symbol{&Canberra::contextDestroy, "ca_context_destroy"},
        Symbol{&Canberra::proplistCreate, "ca_proplist_create"}, Symbol{&Canberra::proplistSets, "ca_proplist_sets"},
        Symbol{&Canberra::proplistDestroy, "ca_proplist_destroy"});
    return loaded ? &*loaded : nullptr;
}

} // namespace

// The sounds under way, by the id each was started with. The backend reports a sound's end from its
// player thread or from the cancelling call, and now and then from both, so ends are matched to
// ids rather than counted.
struct CanberraEventSound::Plays
{
    std::mutex mutex;
    std::condition_variable allEnded;
    std::set<std::uint32_t> playing;
    std::uint32_t lastId = 0;

    static void ended(ca_context *, std::uint32_t id, int, void *userdata)
    {
        auto *plays = static_cast<Plays *>(userdata);
        const std::lock_guard lock(plays->mutex);
        if (plays->playing.erase(id) && plays->playing.empty())
            plays->allEnded.notify_all();
    }
};

CanberraEventSound::CanberraEventSound() = default;

CanberraEventSound::~CanberraEventSound()
{
    if (!m_context)
        return;
    const Canberra *const api = canberra();
    std::vector<std::uint32_t> ids;
    {
        const std::lock_guard lock(m_plays->mutex);
        ids.assign(m_plays->playing.begin(), m_plays->playing.end());
    }
    // Cancelling reports the ends, which take the lock: it must not be held here.
    for (const std::uint32_t id : ids)
        api->contextCancel(m_context, id);
    bool allEnded = false;
    {
        std::unique_lock lock(m_plays->mutex);
        allEnded = m_plays->allEnded.wait_for(lock, kEndsGrace, [this] { return m_plays->playing.empty(); });
    }
    if (!allEnded) {
        // The backend is still busy with a sound of ours and may yet report its end. Destroying the
        // context would wait on it for as long as it stays stuck, and the late report would land in
        // freed memory, so the context and the record of its sounds are left for the process's end
        // to take away.
        [[maybe_unused]] const Plays *const leftToTheBackend = m_plays.release();
        return;
    }
    // Waits for the backend's player threads to finish with the device.
    api->contextDestroy(m_context);
}

const char *CanberraEventSound::themeSoundFor(const QString &eventName)
{
    for (const auto &[event, sound] : kThemeSounds)
        if (eventName == QLatin1String(event))
            return sound;
    return kDefaultSound;
}

ca_context *CanberraEventSound::context()
{
    if (m_context || m_unavailable)
        return m_context;
    const Canberra *const api = canberra();
    if (!api) {
        m_unavailable = true;
        return nullptr;
    }
    // The backend may sit on ALSA, whose complaints about a missing card are not for the user.
    silenceAlsaErrors();
    if (api->contextCreate(&m_context) != CA_SUCCESS) {
        m_context = nullptr;
        m_unavailable = true;
        return nullptr;
    }
    api->contextChangeProps(m_context, CA_PROP_APPLICATION_NAME, "KAVELwin", CA_PROP_APPLICATION_ID, "kavelwin",
                            nullptr);
    if (api->contextOpen(m_context) != CA_SUCCESS) {
        api->contextDestroy(m_context);
        m_context = nullptr;
        m_unavailable = true;
        return nullptr;
    }
    keepBackendsLoaded();
    m_plays = std::make_unique<Plays>();
    return m_context;
}

int CanberraEventSound::start(ca_context *sounds, const char *sound, const QByteArray &description)
{
    const Canberra *const api = canberra();
    ca_proplist *properties = nullptr;
    if (api->proplistCreate(&properties) != CA_SUCCESS)
        return CA_ERROR_OOM;
    api->proplistSets(properties, CA_PROP_EVENT_ID, sound);
    api->proplistSets(properties, CA_PROP_EVENT_DESCRIPTION, description.constData());
    std::uint32_t id = 0;
    {
        const std::lock_guard lock(m_plays->mutex);
        id = ++m_plays->lastId;
        m_plays->playing.insert(id);
    }
    // The end may be reported before this returns; a sound that did not start reports none.
    const int result = api->contextPlayFull(sounds, id, properties, &Plays::ended, m_plays.get());
    api->proplistDestroy(properties);
    if (result != CA_SUCCESS) {
        const std::lock_guard lock(m_plays->mutex);
        m_plays->playing.erase(id);
    }
    return result;
}

void CanberraEventSound::play(const QString &eventName)
{
    ca_context *sounds = context();
    if (!sounds)
        return;
    const QByteArray description = eventName.toUtf8();
    const char *sound = themeSoundFor(eventName);
    if (start(sounds, sound, description) == CA_ERROR_NOTFOUND && std::strcmp(sound, kDefaultSound) != 0)
        start(sounds, kDefaultSound, description);
}
