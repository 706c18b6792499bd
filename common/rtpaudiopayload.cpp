/*
 * Cuts one audio payload into single codec frames: fixed-size slices for G.711, G.722 and GSM,
 * libopus repacketizing for Opus, the whole payload otherwise. The frames are pointers, not
 * copies. They refer to the caller's payload or, for Opus packets of several frames, to storage,
 * so both must stay alive and unchanged while the frames are in use.
 */
#include "common/rtpaudiopayload.h"

#include "common/audiocodectype.h"

#include <opus/opus.h>

#include <algorithm>

namespace {

constexpr int kGsmFrameBytes = 33;
constexpr int kOpusMaxFrames = 48;

bool SplitFixed(const uint8_t* data, size_t length, size_t frameBytes, bool tailAllowed, std::vector<RtpAudioFrame>& frames)
{
    if (frameBytes == 0 || (!tailAllowed && length % frameBytes != 0))
        return false;
    // Only the last slice can be short: 400 bytes in 160-byte frames give 160, 160 and 80.
    for (size_t at = 0; at < length; at += frameBytes)
        frames.push_back({data + at, int(std::min(frameBytes, length - at))});
    return true;
}

bool SplitOpus(const uint8_t* data, size_t length, std::vector<RtpAudioFrame>& frames, std::vector<uint8_t>& storage)
{
    const int count = opus_packet_get_nb_frames(data, opus_int32(length));
    // libopus reports a malformed packet as a negative count, which the lower bound rejects.
    if (count < 1 || count > kOpusMaxFrames)
        return false;
    if (count == 1) {
        frames.push_back({data, int(length)});
        return true;
    }
    OpusRepacketizer* repacketizer = opus_repacketizer_create();
    if (!repacketizer)
        return false;
    // The repacketizer keeps pointers into data, so the payload must stay in place until the loop
    // ends.
    bool ok = opus_repacketizer_cat(repacketizer, data, opus_int32(length)) == OPUS_OK;
    // Each frame as a packet of its own: at most the whole packet plus a TOC byte each.
    storage.assign(length + size_t(count) * 2, 0);
    // Offsets wait here until every frame is written, so a failure midway leaves frames empty.
    std::vector<std::pair<size_t, int>> spans;
    size_t used = 0;
    for (int i = 0; ok && i < count; ++i) {
        const opus_int32 written =
            opus_repacketizer_out_range(repacketizer, i, i + 1, storage.data() + used, opus_int32(storage.size() - used));
        ok = written > 0;
        if (ok) {
            spans.emplace_back(used, int(written));
            used += size_t(written);
        }
    }
    opus_repacketizer_destroy(repacketizer);
    if (!ok)
        return false;
    for (const auto& [offset, size] : spans)
        frames.push_back({storage.data() + offset, size});
    return true;
}

} // namespace

bool SplitRtpAudioPayload(uint8_t codecType, int clockRate, int frameMs, const uint8_t* data, size_t length,
                          std::vector<RtpAudioFrame>& frames, std::vector<uint8_t>& storage)
{
    frames.clear();
    if (!data || length == 0)
        return false;
    switch (codecType) {
    case AUDIO_CODEC_G711_ULAW:
    case AUDIO_CODEC_G711_ALAW:
        // One byte per sample: 8000 Hz and 20 ms give 160.
        return SplitFixed(data, length, size_t(clockRate / 1000 * frameMs), true, frames);
    case AUDIO_CODEC_G722:
        // 64 kbit/s whatever the RTP clock says: 8 bytes a millisecond.
        return SplitFixed(data, length, size_t(8 * frameMs), false, frames);
    case AUDIO_CODEC_GSM:
        return SplitFixed(data, length, kGsmFrameBytes, false, frames);
    case AUDIO_CODEC_OPUS_20MS:
    case AUDIO_CODEC_OPUS_5MS:
        return SplitOpus(data, length, frames, storage);
    default:
        frames.push_back({data, int(length)});
        return true;
    }
}
