/*
 * Encodes and decodes audio with libspeex and wraps echo cancellation and preprocessing around it.
 * A received packet is decoded whole into slots, then handed out one frame at a time; each frame
 * is also queued as an echo reference when cancellation is on and the encoder is in use. Encoding
 * takes the oldest queued reference, cancels it from the captured frame, preprocesses the result
 * and then encodes it. The two directions meet in the ring of references, whose indices and count
 * are guarded by m_echoLock. InitializeEncoder and InitializeDecoder must have succeeded before
 * Encode and Decode can deliver anything.
 */
#include "common/speexaudiocodec.h"

#include "common/debuglog.h"

#include <speex/speex.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstring>

int SpeexModeIdForRate(int sampleRate)
{
    if (sampleRate < 16000)
        return SPEEX_MODEID_NB;
    return sampleRate < 32000 ? SPEEX_MODEID_WB : SPEEX_MODEID_UWB;
}

// Both echo buffers get their full size here, 20 slots of 1920 samples for the history, so a later
// change of frame size needs no reallocation.
CSpeexAudioCodec::CSpeexAudioCodec(uint16_t frameMilliseconds)
    : CAudioCodecBase(frameMilliseconds)
    , m_echoHistory(static_cast<size_t>(kEchoHistoryFrames) * kEchoFrameSamples, 0)
    , m_echoOutput(kEchoFrameSamples, 0)
{
}

CSpeexAudioCodec::~CSpeexAudioCodec()
{
    DestroyEncoder();
    DestroyDecoder();
    // The preprocessor goes before the echo state because InitializeEncodeProcessing may have
    // linked it to that state.
    ReplacePreprocessor(nullptr);
    if (m_echo)
        speex_echo_state_destroy(m_echo);
}

void CSpeexAudioCodec::DestroyEncoder()
{
    // The bit buffer is set up only after the encoder was created, so a non-null m_encoder also
    // tells that m_encodeBits must be released. Clearing the pointer makes a second call do
    // nothing.
    if (!m_encoder)
        return;
    speex_encoder_destroy(m_encoder);
    speex_bits_destroy(&m_encodeBits);
    m_encoder = nullptr;
}

void CSpeexAudioCodec::DestroyDecoder()
{
    if (!m_decoder)
        return;
    speex_decoder_destroy(m_decoder);
    speex_bits_destroy(&m_decodeBits);
    m_decoder = nullptr;
}

void CSpeexAudioCodec::Reset()
{
    std::lock_guard lock(m_echoLock);
    ClearEchoHistory();
}

// The caller must hold m_echoLock. FeedEchoReference already does and calls this instead of Reset,
// which would lock the same non-recursive mutex again. Old samples stay in the ring; with the
// count at 0 they are not read.
void CSpeexAudioCodec::ClearEchoHistory()
{
    m_queuedFrames = 0;
    m_readIndex = 0;
    m_writeIndex = 0;
}

void CSpeexAudioCodec::InitializeEncoder()
{
    // While this is false, new calls of FeedEchoReference return early and queue nothing for the
    // encoder being rebuilt.
    m_encoderUsed.store(false, std::memory_order_release);
    Reset();
    DestroyEncoder();
    m_encoder = speex_encoder_init(speex_lib_get_mode(SpeexModeIdForRate(m_codec.sampleRate)));
    if (m_encoder) {
        speex_bits_init(&m_encodeBits);
        ApplyEncoderSettings();
    }
    // Runs even when no encoder could be created; Encode then returns false with a length of 0.
    InitializeEncodeProcessing();
}

void CSpeexAudioCodec::ApplyEncoderSettings()
{
    int rate = m_codec.sampleRate;
    speex_encoder_ctl(m_encoder, SPEEX_SET_SAMPLING_RATE, &rate);
    int off = 0;
    speex_encoder_ctl(m_encoder, SPEEX_SET_DTX, &off);
    if (m_vbr) {
        int on = 1;
        speex_encoder_ctl(m_encoder, SPEEX_SET_VBR, &on);
    }
    // Offset 0 gives quality 8; an offset of 5 would give 13 and is held at 10, one of -9 is held
    // at 1.
    const int quality = std::clamp(m_qualityOffset + 8, 1, 10);
    if (m_vbr) {
        // The library takes an untyped pointer and expects a float for the VBR quality but an int
        // for the fixed one, so the two variables cannot be merged.
        float vbrQuality = static_cast<float>(quality);
        speex_encoder_ctl(m_encoder, SPEEX_SET_VBR_QUALITY, &vbrQuality);
    } else {
        int fixedQuality = quality;
        speex_encoder_ctl(m_encoder, SPEEX_SET_QUALITY, &fixedQuality);
    }
    // Offset 0 keeps the library's own complexity.
    if (m_complexityOffset != 0) {
        int complexity = std::clamp(m_baseComplexity + m_complexityOffset, 1, 10);
        speex_encoder_ctl(m_encoder, SPEEX_SET_COMPLEXITY, &complexity);
    }
}

void CSpeexAudioCodec::InitializeEncodeProcessing()
{
    if (m_echo) {
        speex_echo_state_destroy(m_echo);
        m_echo = nullptr;
    }
    const int frame = m_codec.samplesPerFrame;
    // A frame above 1920 samples would not fit a history slot or m_echoOutput, so it goes without
    // cancellation.
    if (m_echoCancellation && frame > 0 && frame <= kEchoFrameSamples) {
        // The tail is counted in 20 ms frames: 100 ms with 160-sample frames gives 5 * 160 = 800
        // samples, and a tail below 20 ms still gives one frame.
        m_echo = speex_echo_state_init(frame, frame * std::max(1, m_echoTailMilliseconds / 20));
        int rate = m_codec.sampleRate;
        speex_echo_ctl(m_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        // References queued for an earlier canceller must not be matched with audio for the new
        // one.
        Reset();
    }
    if (m_decodeSide || (!m_gainControl && !m_echo))
        return;
    SpeexPreprocessState* preprocessor = CreateGainControlPreprocessor();
    // With the echo state linked, the preprocessor also suppresses the echo that the canceller
    // leaves behind.
    if (preprocessor && m_echo)
        speex_preprocess_ctl(preprocessor, SPEEX_PREPROCESS_SET_ECHO_STATE, m_echo);
    ReplacePreprocessor(preprocessor);
}

void CSpeexAudioCodec::InitializeDecoder()
{
    DestroyDecoder();
    m_decoder = speex_decoder_init(speex_lib_get_mode(SpeexModeIdForRate(m_codec.sampleRate)));
    if (m_decoder) {
        speex_bits_init(&m_decodeBits);
        int rate = m_codec.sampleRate;
        speex_decoder_ctl(m_decoder, SPEEX_SET_SAMPLING_RATE, &rate);
        speex_decoder_ctl(m_decoder, SPEEX_GET_FRAME_SIZE, &m_decoderFrameSamples);
        // A slot must hold both what the decoder writes and what is delivered. With a 160-sample
        // decoder frame and a 240-sample codec frame it is 240, and the last 80 samples are filled
        // with zeros after decoding.
        m_packetSlotSamples = std::max(m_decoderFrameSamples, m_codec.samplesPerFrame);
        m_packetFrames.assign(static_cast<size_t>(kMaxPacketFrames) * static_cast<size_t>(m_packetSlotSamples), 0);
    }
    // Frames still waiting were laid out with the former slot size, so they are discarded.
    m_packetFrameCount = 0;
    m_nextPacketFrame = 0;
    InitializeDecodeProcessing();
}

void CSpeexAudioCodec::InitializeDecodeProcessing()
{
    if (!m_decodeSide || !m_gainControl)
        return;
    DebugPrint("CSpeexAudioCodec::InitializeDecoder: Enable AGC");
    SetUpGainControl();
}

bool CSpeexAudioCodec::Preprocess(int16_t* frame)
{
    return RunPreprocessing(frame, "ERROR: CSpeexAudioCodec::PreprocessOnDecode: WebRtcVad_Process failed: rate: %d, length: %d");
}

bool CSpeexAudioCodec::ProcessForEncoding(int16_t*& frame)
{
    if (m_echo) {
        std::lock_guard lock(m_echoLock);
        // With no reference queued, the frame goes on without cancellation. Otherwise the caller's
        // pointer is moved to m_echoOutput, because the canceller writes its result there and not
        // into the input.
        if (m_queuedFrames > 0) {
            speex_echo_cancellation(m_echo, frame, &m_echoHistory[static_cast<size_t>(m_readIndex) * kEchoFrameSamples], m_echoOutput.data());
            m_readIndex = (m_readIndex + 1) % kEchoHistoryFrames;
            --m_queuedFrames;
            frame = m_echoOutput.data();
        }
    }
    return ProcessBeforeEncoding(frame);
}

// On entry length is the room in output, on return the bytes written. The result tells whether the
// frame holds voice, not whether encoding worked, so a caller must check length to know if there
// is a packet.
bool CSpeexAudioCodec::Encode(const int16_t* pcm, int sampleCount, uint8_t* output, int& length)
{
    const int room = length;
    length = 0;
    int16_t* frame = PrepareEncodeFrame(pcm, sampleCount);
    if (!frame || !m_encoder)
        return false;
    speex_bits_reset(&m_encodeBits);
    const bool voice = ProcessForEncoding(frame);
    const int samples = m_codec.samplesPerFrame;
    const bool silent = std::all_of(frame, frame + samples, [](int16_t sample) { return sample == 0; });
    // The first silent frame still passes through the encoder; those directly after it are sent as
    // the fixed bytes without running it. Silence means that every sample is 0 after processing.
    if (silent && m_previousFrameSilent) {
        length = std::min(room, static_cast<int>(sizeof(kSilenceFrame)));
        std::memcpy(output, kSilenceFrame, static_cast<size_t>(length));
        return voice;
    }
    m_previousFrameSilent = silent;
    speex_encode_int(m_encoder, frame, &m_encodeBits);
    length = speex_bits_write(&m_encodeBits, reinterpret_cast<char*>(output), room);
    return voice;
}

bool CSpeexAudioCodec::Decode(const uint8_t* data, int length, int16_t* pcm, int& outCount)
{
    outCount = 0;
    // Frames of the previous packet not yet fetched are given up here, even if this packet turns
    // out to be broken.
    m_packetFrameCount = 0;
    m_nextPacketFrame = 0;
    if (!m_decoder)
        return false;
    const int samples = m_codec.samplesPerFrame;
    // No data stands for a lost packet: given no bits, the decoder makes up a frame from its state
    // to conceal the gap.
    if (!data || length <= 0) {
        int16_t* frame = DecodeBuffer();
        if (speex_decode_int(m_decoder, nullptr, frame) != 0)
            return false;
        if (m_decoderFrameSamples < samples)
            std::fill(frame + m_decoderFrameSamples, frame + samples, 0);
        return FinishDecoding(frame, samples, pcm, outCount);
    }
    const int count = DecodePacketFrames(data, length);
    // A count of 0, a packet with nothing but a terminator, is dropped like a broken one.
    if (count <= 0) {
        uint32_t heldBack = 0;
        if (m_brokenPacketLog.Allow(heldBack))
            DebugPrint("***WARNING*** Speex packet of %d bytes dropped: no whole number of frames, or more than %d (%u more since the last such line)",
                       length, kMaxPacketFrames, heldBack);
        return false;
    }
    // Set only once the whole packet has decoded, so DecodeNextFrame cannot deliver the leading
    // frames of a broken packet.
    m_packetFrameCount = count;
    bool voice = false;
    DecodeNextFrame(pcm, outCount, voice);
    return voice;
}

int CSpeexAudioCodec::DecodePacketFrames(const uint8_t* data, int length)
{
    const int samples = m_codec.samplesPerFrame;
    // Slots were sized in InitializeDecoder. If the codec's frame has grown since, padding would
    // run past the slot, so the packet is refused.
    if (m_packetSlotSamples <= 0 || m_packetSlotSamples < std::max(m_decoderFrameSamples, samples))
        return -1;
    speex_bits_read_from(&m_decodeBits, reinterpret_cast<const char*>(data), length);
    // Ten frames fill all slots and the call at count 10 then reports the end, returning 10. An
    // eleventh frame decodes at that point and makes the packet broken.
    for (int count = 0;; ++count) {
        // One frame past the limit is decoded aside, only to tell an over-long packet.
        int16_t* frame = count < kMaxPacketFrames ? &m_packetFrames[static_cast<size_t>(count) * static_cast<size_t>(m_packetSlotSamples)]
                                                  : DecodeBuffer();
        const int result = speex_decode_int(m_decoder, &m_decodeBits, frame);
        // -1: a terminator, or fewer bits left than the smallest frame: the packet's end.
        if (result == -1)
            return count;
        // A negative remainder: the frame ran past the packet's last byte.
        if (result != 0 || speex_bits_remaining(&m_decodeBits) < 0 || count == kMaxPacketFrames)
            return -1;
        if (m_decoderFrameSamples < samples)
            std::fill(frame + m_decoderFrameSamples, frame + samples, 0);
    }
}

// The result tells whether a frame was delivered, voice what it held. For a packet of three
// frames, Decode delivers the first, two calls here the others, and the next returns false.
bool CSpeexAudioCodec::DecodeNextFrame(int16_t* pcm, int& outCount, bool& voice)
{
    outCount = 0;
    voice = false;
    if (m_nextPacketFrame >= m_packetFrameCount)
        return false;
    int16_t* frame = &m_packetFrames[static_cast<size_t>(m_nextPacketFrame++) * static_cast<size_t>(m_packetSlotSamples)];
    voice = FinishDecoding(frame, m_codec.samplesPerFrame, pcm, outCount);
    return true;
}

bool CSpeexAudioCodec::FinishDecoding(int16_t* frame, int samples, int16_t* output, int& outCount)
{
    // The reference is copied before the decode-side processing, so it does not contain the
    // changes made there.
    FeedEchoReference(frame, samples);
    const bool voice = ProcessAfterDecoding(frame);
    DeliverDecodedFrame(frame, samples, output, outCount);
    return voice;
}

void CSpeexAudioCodec::FeedEchoReference(const int16_t* pcm, int samples)
{
    if (!m_echoCancellation || !m_encoderUsed.load(std::memory_order_acquire))
        return;
    samples = std::clamp(samples, 0, kEchoFrameSamples);
    std::lock_guard lock(m_echoLock);
    // A null source queues a slot of silence.
    auto append = [this](const int16_t* source, int count) {
        int16_t* slot = &m_echoHistory[static_cast<size_t>(m_writeIndex) * kEchoFrameSamples];
        if (source)
            std::copy(source, source + count, slot);
        else
            std::fill(slot, slot + kEchoFrameSamples, 0);
        m_writeIndex = (m_writeIndex + 1) % kEchoHistoryFrames;
        ++m_queuedFrames;
    };
    // The reference runs two frames behind the audio being encoded.
    while (m_queuedFrames < 2)
        append(nullptr, 0);
    // A full ring means 20 references the encoder has not taken. Starting over loses them but
    // keeps the write index from overtaking the read index; the new frame then lands in slot 0.
    if (m_queuedFrames >= kEchoHistoryFrames)
        ClearEchoHistory();
    append(pcm, samples);
}
