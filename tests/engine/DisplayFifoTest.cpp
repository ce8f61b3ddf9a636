/*
 * Tests two single-producer, single-consumer display rings. SpectrumDisplayFifo is prepared with a
 * slot count and carries whole fixed-length frames. Its tests check that a ring of N slots holds N
 * - 1 frames and drops pushes beyond that, that indices wrap and reset, and that a consumer thread
 * sees whole frames in order. SampleDisplayFifo takes single samples that become visible only
 * after commit. Its tests check that the visible count is clamped to its capacity, that prepare
 * zeroes it in place, and that the count stays in range while two threads use it.
 */
#include "engine/SampleDisplayFifo.h"
#include "engine/SpectrumDisplayFifo.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace
{
// Builds a frame with all frameLength values equal to value, so any element of a popped frame
// tells which push it came from. Comparing the first and last elements shows whether the frame was
// copied whole.
std::array<float, SpectrumDisplayFifo::frameLength> frameOf (float value)
{
    std::array<float, SpectrumDisplayFifo::frameLength> frame {};
    frame.fill (value);
    return frame;
}
} // namespace

TEST (SpectrumDisplayFifo, RingOfNSlotsHoldsNMinusOneFramesAndDropsTheRest)
{
    // Two ring sizes show that the N - 1 rule follows the prepared slot count rather than a fixed
    // capacity; the slot count is printed on failure.
    for (const int slots : { 10, 5 })
    {
        SpectrumDisplayFifo fifo;
        fifo.prepare (slots);

        // Pushes slots + 3 frames valued 0, 1, 2 and so on. With 10 slots only frames 0 to 8 fit
        // and 9 to 12 are discarded, so a full ring keeps its oldest frames.
        for (int i = 0; i < slots + 3; ++i)
            fifo.push (frameOf ((float) i).data());

        EXPECT_EQ (fifo.getNumReady(), slots - 1) << slots;

        // Prefilled with -1 so that a pop which wrote nothing would fail the checks below.
        auto out = frameOf (-1.0f);
        ASSERT_TRUE (fifo.pop (out.data()));
        EXPECT_EQ (out.front(), 0.0f);
        EXPECT_EQ (out.back(), 0.0f);

        // One pop makes room for exactly one more frame.
        fifo.push (frameOf (100.0f).data());
        // The second push finds the ring full again and is dropped, so 101 must never come out.
        fifo.push (frameOf (101.0f).data());
        EXPECT_EQ (fifo.getNumReady(), slots - 1);

        // Frames 1 to slots - 2 remain from the first batch (1 to 8 with 10 slots), then 100, then
        // nothing. Element 7 is just an interior sample of each frame.
        for (int expected = 1; expected < slots - 1; ++expected)
        {
            ASSERT_TRUE (fifo.pop (out.data()));
            EXPECT_EQ (out[7], (float) expected);
        }

        ASSERT_TRUE (fifo.pop (out.data()));
        EXPECT_EQ (out[7], 100.0f);
        EXPECT_FALSE (fifo.pop (out.data()));
    }
}

TEST (SpectrumDisplayFifo, WrapsAndResets)
{
    SpectrumDisplayFifo fifo;
    fifo.prepare (10);
    auto out = frameOf (0.0f);

    // Nine push and pop pairs move both indices to 9 while keeping the ring empty, so the next
    // push uses the last slot.
    for (int i = 0; i < 9; ++i)
    {
        fifo.push (frameOf ((float) i).data());
        ASSERT_TRUE (fifo.pop (out.data()));
    }

    fifo.push (frameOf (9.0f).data()); // lands in slot 9
    // After slot 9 of 10 is written, the write index wraps to 0 rather than reaching 10.
    EXPECT_EQ (fifo.writeIndex.load(), 0);

    // Twelve pushes fill the ring and overflow it, so reset has a full, wrapped ring to clear.
    for (int i = 0; i < 12; ++i)
        fifo.push (frameOf (1.0f).data());

    fifo.reset();
    EXPECT_EQ (fifo.getNumReady(), 0);
    EXPECT_FALSE (fifo.pop (out.data()));

    // Reset restarted both indices at 0, so one push moves the write index to exactly 1.
    fifo.push (frameOf (42.0f).data());
    EXPECT_EQ (fifo.writeIndex.load(), 1);
    ASSERT_TRUE (fifo.pop (out.data()));
    EXPECT_EQ (out[0], 42.0f);
}

TEST (SpectrumDisplayFifo, EmptyPopChangesNothingAndUnpreparedRingIgnoresPushes)
{
    // An unprepared ring has no slots: the push must be ignored and the pop must report that
    // nothing is ready.
    SpectrumDisplayFifo unprepared;
    unprepared.push (frameOf (1.0f).data());
    auto out = frameOf (5.0f);
    EXPECT_FALSE (unprepared.pop (out.data()));
    // A failed pop leaves the caller's buffer untouched.
    EXPECT_EQ (out[0], 5.0f);

    SpectrumDisplayFifo fifo;
    fifo.prepare (10);
    EXPECT_FALSE (fifo.pop (out.data()));
    // An empty pop does not advance the read index.
    EXPECT_EQ (fifo.readIndex.load(), 0);
    EXPECT_EQ (out[0], 5.0f);
}

TEST (SpectrumDisplayFifo, ProducerAndConsumerThreadsSeeWholeFramesInOrder)
{
    SpectrumDisplayFifo fifo;
    fifo.prepare (10);
    constexpr int frames = 20000;

    std::thread producer ([&fifo] {
        for (int i = 0; i < frames; ++i)
        {
            auto frame = frameOf ((float) i);
            // The producer waits while 8 or more frames are queued, which keeps it under the
            // 9-frame limit of a 10-slot ring. No push is dropped, so every value from 0 to 19999
            // must arrive.
            while (fifo.getNumReady() >= 8)
                std::this_thread::yield();
            fifo.push (frame.data());
        }
    });

    auto out = frameOf (0.0f);
    float last = -1.0f;
    int received = 0;

    while (received < frames)
    {
        if (! fifo.pop (out.data()))
        {
            std::this_thread::yield();
            continue;
        }

        // Front and back can only differ if the consumer copied a slot the producer was still
        // writing.
        ASSERT_EQ (out.front(), out.back()); // never a torn frame
        // Strictly rising values show that frames arrive in order and none is delivered twice.
        ASSERT_GT (out.front(), last);
        last = out.front();
        ++received;
    }

    producer.join();
}

TEST (SampleDisplayFifo, CommitPublishesWholeBlocksAndSaturates)
{
    SampleDisplayFifo fifo;
    fifo.prepare();

    for (int i = 0; i < 512; ++i)
        fifo.push ((float) i);

    // Pushed samples stay invisible until commit publishes them.
    EXPECT_EQ (fifo.getNumAvailable(), 0);
    fifo.commit (512);
    EXPECT_EQ (fifo.getNumAvailable(), 512);

    // Together with the first 512, these 4000 samples exceed the capacity, so the available count
    // must stop at capacity instead of reaching 4512.
    for (int i = 0; i < 4000; ++i)
        fifo.push (1.0f);

    fifo.commit (4000);
    EXPECT_EQ (fifo.getNumAvailable(), SampleDisplayFifo::capacity);

    // The producer overwrote the oldest samples: the read index now meets the newest ones first.
    EXPECT_EQ (fifo.pop(), 1.0f);
    EXPECT_EQ (fifo.getNumAvailable(), SampleDisplayFifo::capacity - 1);
}

TEST (SampleDisplayFifo, PrepareAgainZeroesAndEmpties)
{
    SampleDisplayFifo fifo;
    fifo.prepare();
    // The storage pointer is kept so the test can check that a second prepare reuses the same
    // buffer.
    const auto* storage = fifo.samples.get();

    for (int i = 0; i < 100; ++i)
        fifo.push (3.0f);

    fifo.commit (100);
    fifo.prepare();

    EXPECT_EQ (fifo.samples.get(), storage);
    EXPECT_EQ (fifo.getNumAvailable(), 0);
    EXPECT_EQ (fifo.readIndex, 0);
    EXPECT_EQ (fifo.writeIndex, 0);

    // Every slot, not only the 100 written, must read zero after the second prepare.
    for (int i = 0; i < SampleDisplayFifo::capacity; ++i)
        ASSERT_EQ (fifo.samples[(size_t) i].load(), 0.0f);
}

TEST (SampleDisplayFifo, UnevenFifosAreDrainedInStep)
{
    SampleDisplayFifo input, output;
    input.prepare();
    output.prepare();

    for (int i = 0; i < 300; ++i)
        input.push ((float) i);
    input.commit (300);

    for (int i = 0; i < 200; ++i)
        output.push ((float) i);
    output.commit (200);

    // Both rings are drained only as far as the shorter one holds, here 200, so they pop in step
    // and input keeps its surplus of 100.
    const auto m = std::min (input.getNumAvailable(), output.getNumAvailable());

    for (int i = 0; i < m; ++i)
    {
        EXPECT_EQ (input.pop(), (float) i);
        EXPECT_EQ (output.pop(), (float) i);
    }

    EXPECT_EQ (input.getNumAvailable(), 100);
    EXPECT_EQ (output.getNumAvailable(), 0);
}

TEST (SampleDisplayFifo, CountStaysConsistentUnderAProducerAndAConsumerThread)
{
    SampleDisplayFifo fifo;
    fifo.prepare();
    constexpr int blocks = 20000;
    constexpr int blockSize = 37;
    std::atomic<bool> done { false };
    long long consumed = 0;

    std::thread consumer ([&] {
        // After done is set, the consumer keeps draining until the count reaches zero, so the
        // final count is checked on an empty ring.
        while (! done.load() || fifo.getNumAvailable() > 0)
        {
            // Takes one snapshot of the count and pops exactly that many; samples committed in the
            // meantime wait for the next pass.
            const auto n = fifo.getNumAvailable();
            for (int i = 0; i < n; ++i)
            {
                const auto v = fifo.pop();
                ASSERT_GE (v, 0.0f);
                // Each block pushes the values 0 to 36, so a value outside [0, 37) was never
                // written by the producer.
                ASSERT_LT (v, (float) blockSize);
            }
            consumed += n;
        }
    });

    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < blockSize; ++i)
            fifo.push ((float) i);

        fifo.commit (blockSize);

        // Checked while the consumer pops concurrently: the count must stay between 0 and
        // capacity.
        const auto available = fifo.getNumAvailable();
        ASSERT_GE (available, 0);
        ASSERT_LE (available, SampleDisplayFifo::capacity);
    }

    done.store (true);
    consumer.join();

    EXPECT_EQ (fifo.getNumAvailable(), 0);
    // Consumed may be less than pushed because a full ring drops the oldest samples before the
    // consumer reaches them.
    EXPECT_LE (consumed, (long long) blocks * blockSize);
    EXPECT_GT (consumed, 0);
}
