// Test-only: I pictures written by hand around the encoder's macroblock
// coding (SPS, PPS, an IDR slice with deblocking off, then per macroblock the
// intra decision, the coding and the CAVLC or CABAC writer), and libavcodec (one
// thread, in-process) to decode them, so a test can hold the decoded picture
// against the encoder's reconstruction. Header-only: only the H.264 tests
// link the encoder and libavcodec.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "h264/ZetH264EncCabac.h"
#include "h264/ZetH264EncCavlc.h"
#include "h264/ZetH264EncHeaders.h"
#include "h264/ZetH264EncIntra.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264Layer.h"

namespace zet_h264_test {

// A 4:2:0 picture in tightly packed planes of its own size (chroma sizes round up).
struct Yuv420 {
    // Zero dimensions with empty planes are what a default-constructed picture holds.
    int32_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
    Yuv420() = default;
    // The initialisers run in declaration order, so width and height are set before ChromaW() and
    // ChromaH() are called, and u before v copies its size; reordering the members would break
    // this. The planes start zeroed. A 5x3 picture gets 15 luma samples and 3 * 2 = 6 samples in
    // each chroma plane.
    Yuv420(int32_t w, int32_t h)
        : width(w), height(h), y((size_t)(w * h)), u((size_t)(ChromaW() * ChromaH())), v(u.size()) {}
    int32_t ChromaW() const { return (width + 1) / 2; }
    int32_t ChromaH() const { return (height + 1) / 2; }
};

// How to code one picture. sliceQp goes into the PPS, the CABAC contexts and the starting QP
// prediction, while qpOf changes only the QP of single macroblocks.
struct IntraPictureOptions {
    uint8_t sliceQp = 26;
    std::function<uint8_t(uint32_t mbAddr)> qpOf; // the slice QP when empty
    uint32_t intraCodingMode = 0;
    uint8_t constrainedIntra = 0;
    bool cabac = false; // profile 77 with the CABAC writer
};

// What the encoder produced for one picture. records is in raster order, so record a belongs to
// column a % mbWidth and row a / mbWidth.
struct IntraPicture {
    std::vector<uint8_t> stream; // Annex B: SPS, PPS, one IDR slice
    Yuv420 reconstruction;       // cropped to the source's size
    std::vector<ZetH264MbData> records;
    uint32_t mbWidth = 0;
    std::vector<uint8_t> sliceRbsp; // the slice's RBSP, before emulation prevention
    // Counted in bits from the first byte of sliceRbsp, so it covers the NAL header and the slice
    // header, and with CABAC the alignment bits too.
    uint32_t sliceDataBit = 0;      // where the macroblocks start in it
};

// Appends 00 00 00 01 and the unit with emulation prevention.
inline void AppendNalUnit(std::vector<uint8_t> &stream, std::vector<uint8_t> unit, uint32_t bits) {
    // The unit arrives by value, so the bytes inserted here never show in a buffer the caller
    // keeps.
    ZetBitstream w;
    // Emulation prevention adds at most one byte for every two of the unit, so half the size again
    // is enough room: 100 bytes become 158. The resize can move the storage and therefore has to
    // come before the writer takes the data pointer.
    unit.resize(unit.size() + unit.size() / 2 + 8);
    ZetBitstreamConstruct(&w, unit.data(), (uint32_t)unit.size(), ZET_FALSE);
    // Places the fresh writer behind the bits already present, as if it had written them: 80 bits
    // give byte index 10 and bit offset 0. All three fields must agree.
    w.bitPosition = bits;
    w.byteIndex = bits / 8;
    w.bitOffset = bits % 8;
    ZetH264BitWriterInsertEmulationPrevention(&w);
    const uint8_t startCode[4] = {0, 0, 0, 1};
    stream.insert(stream.end(), startCode, startCode + 4);
    // The byte index now includes the inserted bytes, so the unused rest of the buffer stays out
    // of the stream.
    stream.insert(stream.end(), unit.begin(), unit.begin() + w.byteIndex);
}

// A unit written by fill into a buffer of capacity bytes; fill returns the bits (whole bytes).
inline void AppendWrittenUnit(std::vector<uint8_t> &stream, size_t capacity,
                              const std::function<uint32_t(ZetBitstream *)> &fill) {
    std::vector<uint8_t> unit(capacity);
    ZetBitstream w;
    ZetBitstreamConstruct(&w, unit.data(), (uint32_t)unit.size(), ZET_FALSE);
    const uint32_t bits = fill(&w);
    AppendNalUnit(stream, std::move(unit), bits);
}

// Codes the whole picture as one IDR slice. The source is padded to full macroblocks, the
// parameter sets are written, each macroblock is decided, coded and written in raster order, and
// the reconstruction is cropped back at the end.
inline IntraPicture EncodeIntraPicture(const Yuv420 &source, const IntraPictureOptions &options) {
    IntraPicture out;
    // Rounds up to whole macroblocks: a width of 33 gives 48 / 16 = 3.
    const uint32_t mbWidth = (uint32_t)(source.width + 15) / 16, mbHeight = (uint32_t)(source.height + 15) / 16;
    const int32_t width = 16 * (int32_t)mbWidth, height = 16 * (int32_t)mbHeight;
    out.mbWidth = mbWidth;
    // The source extended to whole macroblocks by repeating its last row and column.
    Yuv420 padded(width, height), rec(width, height);
    // Clamping the source coordinates repeats the last row and column when the target is larger.
    // When the target is smaller the clamp never applies and the same code crops, which is how the
    // reconstruction is cut down below.
    const auto extend = [](const std::vector<uint8_t> &from, int32_t fw, int32_t fh, std::vector<uint8_t> &to,
                           int32_t tw, int32_t th) {
        for (int32_t yy = 0; yy < th; ++yy)
            for (int32_t xx = 0; xx < tw; ++xx)
                to[(size_t)(yy * tw + xx)] = from[(size_t)(std::min(yy, fh - 1) * fw + std::min(xx, fw - 1))];
    };
    extend(source.y, source.width, source.height, padded.y, width, height);
    extend(source.u, source.ChromaW(), source.ChromaH(), padded.u, width / 2, height / 2);
    extend(source.v, source.ChromaW(), source.ChromaH(), padded.v, width / 2, height / 2);

    // The SPS receives the true picture size beside the macroblock counts, because the decoded
    // picture is compared at the source's size.
    ZetH264Sps sps;
    // Profile 66 (Baseline) does not allow CABAC, hence 77 (Main) when it is asked for.
    ZetH264SpsInitForEncoder(&sps, options.cabac ? 77 : 66, 0, 0, (uint16_t)source.width, (uint16_t)source.height, (uint16_t)mbWidth,
                             (uint16_t)mbHeight, 1, 30);
    ZetH264Pps pps;
    // The slice QP is stored as the PPS's initial QP, which lets the slice header below send a
    // delta of 0.
    ZetH264EncPpsInit(&pps, 0, 0, options.cabac ? 1 : 0, options.sliceQp, options.constrainedIntra);
    AppendWrittenUnit(out.stream, 256, [&](ZetBitstream *w) { return ZetH264WriteSpsNalUnit(w, &sps, 0); });
    AppendWrittenUnit(out.stream, 64, [&](ZetBitstream *w) { return ZetH264WritePpsNal(w, &pps, 0); });

    // The layer state keeps a raw pointer to these records and to the neighbour map, so neither
    // vector may be resized while macroblocks are being coded.
    out.records.assign(mbWidth * mbHeight, ZetH264MbData{});
    std::vector<uint8_t> neighbours(mbWidth * mbHeight);
    ZetH264MbNeighbourMapInit(neighbours.data(), mbWidth, mbHeight);
    ZetH264MbDataInit(out.records.data(), (uint32_t)out.records.size());
    ZetH264EncLayerState layer{};
    layer.width = (uint32_t)width;
    layer.height = (uint32_t)height;
    layer.mbWidth = mbWidth;
    layer.mbHeight = mbHeight;
    layer.mbCount = mbWidth * mbHeight;
    layer.mbRecords = out.records.data();
    layer.neighbourMap = neighbours.data();
    layer.pps = &pps;
    layer.intraCodingMode = options.intraCodingMode;
    // The reconstruction is needed twice: intra prediction reads the neighbours' reconstructed
    // samples, and the caller compares the result with the decoder's picture.
    layer.reconstruct = ZET_TRUE;

    // Four bytes for each luma sample plus a fixed reserve, against 1.5 bytes for each in raw
    // 4:2:0. One 16x16 macroblock gets 1024 + 4096 = 5120 bytes.
    std::vector<uint8_t> slice((size_t)width * height * 4 + 4096);
    auto band = std::make_unique<ZetH264EncBandCtx>();
    memset(band.get(), 0, sizeof *band);
    ZetBitstreamConstruct(&band->writer, slice.data(), (uint32_t)slice.size(), ZET_FALSE);
    // An alias, not a copy: the header written here and the macroblock writers, which reach the
    // writer through band, must advance the same position.
    ZetBitstream *w = &band->writer;
    ZetH264EncSliceHeaderDefaults(&layer, &band->sliceHeader);
    band->sliceHeader.sliceType = ZET_H264_ENC_SLICE_I;
    // The QP prediction starts at the slice QP because the first macroblock's QP delta is coded
    // relative to it.
    band->sliceQp = band->qpPred = options.sliceQp;
    band->inverseTransform4x4 = ZetH264EncSelectInverseTransform();
    // An IDR slice must carry a nonzero nal_ref_idc; 3 is the highest value.
    ZetH264BitWriterPutNalHeader(w, 3, ZET_H264_NAL_IDR_SLICE);
    ZetH264BitWriterPutUe32(w, 0);                            // first_mb_in_slice
    ZetH264BitWriterPutUe32(w, 7);                            // slice_type: I, all slices
    ZetH264BitWriterPutUe32(w, 0);                            // pic_parameter_set_id
    // The field's width comes from the SPS, as a decoder derives it; a stored 0 means 4 bits. A
    // different width would shift every field after it.
    ZetH264BitWriterPutBits(w, 0, sps.log2_max_frame_num_minus4 + 4); // frame_num
    ZetH264BitWriterPutUe32(w, 0);                            // idr_pic_id
    // No picture order count is written before these flags, so the header only parses with an SPS
    // whose count type puts none in the slice.
    ZetH264BitWriterPutBits(w, 0, 2);                         // no_output_of_prior_pics, long_term_reference
    ZetH264WriteSe8(w, 0);                                    // slice_qp_delta
    // This field exists only when the PPS announces deblocking control. The value 1 turns the
    // filter off, so the decoder's output can be compared with the unfiltered reconstruction.
    ZetH264BitWriterPutUe32(w, 1);                            // disable_deblocking_filter_idc
    if (options.cabac) {
        // CABAC data starts on a byte boundary, and the filler bits are ones: at bit offset 3,
        // five are written.
        if (w->bitOffset != 0)
            ZetH264BitWriterPutBits(w, 0xFF, 8 - w->bitOffset); // cabac_alignment_one_bit
        ZetH264CabacEngineInit(&band->cabacEngine);
        // The contexts depend on the slice type and QP, so both must match what the decoder reads
        // from the headers.
        ZetH264CabacInitContexts(band->cabacContexts, ZET_H264_SLICE_I, options.sliceQp, 0);
    }

    // Taken after the alignment, so with CABAC it is a multiple of 8.
    out.sliceDataBit = w->bitPosition;
    for (uint32_t a = 0; a < layer.mbCount; ++a) {
        ZetH264MbData *record = &out.records[a];
        const uint8_t qp = options.qpOf ? options.qpOf(a) : options.sliceQp;
        record->lumaQp = qp;
        const int32_t x = (int32_t)(a % mbWidth), yy = (int32_t)(a / mbWidth);
        // For macroblock 4 in a picture 3 macroblocks wide, x and yy are both 1. The luma offset
        // is 16 * 48 + 16 = 784 and the chroma offset 8 * 24 + 8 = 200.
        ZetH264EncMbPlanes planes;
        planes.srcY = padded.y.data() + 16 * yy * width + 16 * x;
        planes.srcCb = padded.u.data() + 8 * yy * (width / 2) + 8 * x;
        planes.srcCr = padded.v.data() + 8 * yy * (width / 2) + 8 * x;
        planes.srcStride = width;
        planes.srcChromaStride = width / 2;
        planes.recY = rec.y.data() + 16 * yy * width + 16 * x;
        planes.recCb = rec.u.data() + 8 * yy * (width / 2) + 8 * x;
        planes.recCr = rec.v.data() + 8 * yy * (width / 2) + 8 * x;
        planes.recStride = width;
        planes.recChromaStride = width / 2;
        band->mbAddr = a;
        // The band state lives across macroblocks, so the coded block patterns of the previous one
        // have to be cleared.
        band->cbpLuma = band->cbpChroma = band->intraCbpLuma = band->intraCbpChroma = 0;
        uint32_t cost, kind, chromaCost, chromaMode;
        // Both decisions run before the coding call, which takes the record they work on; the
        // chosen kind is stored in it in between. The costs are not used here.
        ZetH264EncodeDecideIntraLuma(band.get(), planes.srcY, &layer, record, neighbours[a], width, planes.recY, width,
                                     &cost, &kind);
        ZetH264EncodeDecideIntraChroma(&layer, record, band.get(), neighbours[a], planes.srcCb, planes.srcCr,
                                       width / 2, planes.recCb, planes.recCr, width / 2, &chromaCost, &chromaMode);
        record->kind = (uint16_t)kind;
        ZetH264EncodeIntraMb(record, &layer, &planes, band.get(), qp, neighbours[a]);
        uint32_t residualBits, skipRun = 0;
        ZetBitstream saved;
        // CAVLC has no flag after each macroblock, so the loop goes straight on. The CABAC path
        // below must code one every time.
        if (!options.cabac) {
            ZetH264WriteMbCavlc(&layer, band.get(), neighbours[a], a, &residualBits, &saved, &skipRun);
            continue;
        }
        ZetH264WriteMbCabac(&layer, band.get(), neighbours[a], a, &residualBits);
        const bool last = a + 1 == layer.mbCount; // end_of_slice_flag
        // Codes 0 after every macroblock except the last, which gets 1. Only then may the engine
        // be flushed, since flushing ends the arithmetic codeword.
        ZetH264CabacEncodeTerminate(&band->cabacEngine, w, last ? 1 : 0);
        if (last)
            ZetH264CabacFlush(&band->cabacEngine, w);
    }
    ZetH264WriteSliceDataEnd(w, options.cabac ? ZET_TRUE : ZET_FALSE);
    // The copy has to be taken before the next statement moves the slice buffer away. The writer's
    // counters stay readable afterwards because they live in band.
    out.sliceRbsp.assign(slice.begin(), slice.begin() + w->byteIndex);
    AppendNalUnit(out.stream, std::move(slice), w->bitPosition);

    out.reconstruction = Yuv420(source.width, source.height);
    extend(rec.y, width, height, out.reconstruction.y, source.width, source.height);
    extend(rec.u, width / 2, height / 2, out.reconstruction.u, source.ChromaW(), source.ChromaH());
    extend(rec.v, width / 2, height / 2, out.reconstruction.v, source.ChromaW(), source.ChromaH());
    return out;
}

// libavcodec (one thread) decoding Annex B streams of one picture each. A test
// keeps one across its streams: opening a decoder costs more than decoding a
// small picture, most of all under the sanitizers.
class LibavcodecPictureDecoder {
  public:
    // A failed step throws nothing: it leaves a null pointer or open_ false, and Decode then
    // returns false.
    LibavcodecPictureDecoder() {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_ = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
        if (context_ != nullptr) {
            context_->thread_count = 1;
            open_ = avcodec_open2(context_, codec, nullptr) == 0;
        }
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    // The libav free functions accept a pointer to null, so a partly built decoder can be
    // destroyed too.
    ~LibavcodecPictureDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    LibavcodecPictureDecoder(const LibavcodecPictureDecoder &) = delete;
    LibavcodecPictureDecoder &operator=(const LibavcodecPictureDecoder &) = delete;

    // The stream's picture; false when it decodes none.
    bool Decode(const std::vector<uint8_t> &stream, Yuv420 *picture) {
        if (!open_ || packet_ == nullptr || frame_ == nullptr || av_new_packet(packet_, (int)stream.size()) != 0)
            return false;
        // av_new_packet also allocates the padding the bitstream reader needs behind the data,
        // which the stream's own vector does not have.
        memcpy(packet_->data, stream.data(), stream.size());
        // The result is not checked here; a rejected stream shows up below as a missing frame.
        avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        // A null packet starts draining, so the decoder hands out a picture it would otherwise
        // hold back for reordering.
        avcodec_send_packet(context_, nullptr);
        bool decoded = false;
        if (avcodec_receive_frame(context_, frame_) == 0 && frame_->format == AV_PIX_FMT_YUV420P) {
            *picture = Yuv420(frame_->width, frame_->height);
            // Copies row by row because linesize can be larger than the visible width, while the
            // target planes are tightly packed.
            const auto copy = [this](int plane, std::vector<uint8_t> &to, int32_t w, int32_t h) {
                for (int32_t row = 0; row < h; ++row)
                    memcpy(to.data() + (size_t)(row * w), frame_->data[plane] + row * frame_->linesize[plane],
                           (size_t)w);
            };
            copy(0, picture->y, picture->width, picture->height);
            copy(1, picture->u, picture->ChromaW(), picture->ChromaH());
            copy(2, picture->v, picture->ChromaW(), picture->ChromaH());
            decoded = true;
        }
        av_frame_unref(frame_);
        // Out of draining, with no picture of this stream left to refer to.
        avcodec_flush_buffers(context_);
        return decoded;
    }

  private:
    // The three pointers are owned by this object, which is why copying is deleted.
    AVCodecContext *context_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVFrame *frame_ = nullptr;
    bool open_ = false;
};

// "" when equal, else the first macroblock (raster order) that differs and where.
inline std::string FirstDifferingMacroblock(const Yuv420 &expected, const Yuv420 &actual) {
    // Equal sizes are also what makes the shared sample index below valid for both pictures.
    if (expected.width != actual.width || expected.height != actual.height)
        return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height);
    const int32_t mbWidth = (expected.width + 15) / 16, mbHeight = (expected.height + 15) / 16;
    for (int32_t m = 0; m < mbWidth * mbHeight; ++m) {
        const int32_t mx = m % mbWidth, my = m / mbWidth;
        // The block edge is 16 for luma and 8 for chroma, and the loops stop at the plane's
        // border. At width 33, macroblock column 2 covers only luma column 32 and chroma column
        // 16.
        const struct {
            const std::vector<uint8_t> &a, &b;
            int32_t w, h, size;
            const char *name;
        } planes[3] = {{expected.y, actual.y, expected.width, expected.height, 16, "luma"},
                       {expected.u, actual.u, expected.ChromaW(), expected.ChromaH(), 8, "Cb"},
                       {expected.v, actual.v, expected.ChromaW(), expected.ChromaH(), 8, "Cr"}};
        for (const auto &p : planes)
            for (int32_t yy = my * p.size; yy < std::min(p.h, (my + 1) * p.size); ++yy)
                for (int32_t xx = mx * p.size; xx < std::min(p.w, (mx + 1) * p.size); ++xx)
                    if (p.a[(size_t)(yy * p.w + xx)] != p.b[(size_t)(yy * p.w + xx)])
                        return "macroblock " + std::to_string(m) + " (" + std::to_string(mx) + ", " +
                               std::to_string(my) + ") " + p.name + " at (" + std::to_string(xx) + ", " +
                               std::to_string(yy) + "): " + std::to_string(p.a[(size_t)(yy * p.w + xx)]) +
                               " encoded, " + std::to_string(p.b[(size_t)(yy * p.w + xx)]) + " decoded";
    }
    return "";
}

} // namespace zet_h264_test
