#pragma once

#include <stdint.h>

// Byte ring over caller-owned memory with separate reserve and commit totals
// on each side: a reader can hand out views of unread bytes and give their
// space back only when it is done with them. No lock of its own.
struct CircBuf {
    uint8_t* data;
    uint64_t size;
    uint64_t readIndex;
    uint64_t writeIndex;
    uint64_t readReserved;   // bytes taken by the reader
    uint64_t readCommitted;  // bytes whose space went back to the writer
    uint64_t writeReserved;  // bytes taken by the writer
    uint64_t writeCommitted; // bytes made visible to the reader
};

void CircBuf_Init(CircBuf* ring, void* memory, void* unused, uint64_t size);
void CircBuf_Reset(CircBuf* ring);
uint32_t CircBuf_ReadAvail(const CircBuf* ring);
uint32_t CircBuf_WriteAvail(const CircBuf* ring);
uint32_t CircBuf_Read(CircBuf* ring, void* destination, uint32_t n);
uint32_t CircBuf_DiscardRead(CircBuf* ring, uint32_t n);
uint32_t CircBuf_Peek(const CircBuf* ring, void* destination, uint32_t n);
uint32_t CircBuf_Write(CircBuf* ring, const void* source, uint32_t n);
uint32_t CircBuf_GetReadBuf(const CircBuf* ring, uint8_t** pointer);
uint32_t CircBuf_GetWriteBuf(const CircBuf* ring, uint8_t** pointer);
int CircBuf_GetReadBufSegments(const CircBuf* ring, uint8_t* pointers[], uint32_t lengths[],
                               int maxSegments, uint32_t maxBytes);
int CircBuf_GetWriteBufSegments(const CircBuf* ring, uint8_t* pointers[], uint32_t lengths[],
                                int maxSegments, uint32_t maxBytes);
uint32_t CircBuf_ReleaseReadBuf(CircBuf* ring, uint32_t n);
uint32_t CircBuf_ReleaseWriteBuf(CircBuf* ring, uint32_t n);

// Deferred release: take n readable bytes now (they are no longer offered)
// and give their space back later with CircBuf_CommitRead.
uint32_t CircBuf_ReserveRead(CircBuf* ring, uint32_t n);
void CircBuf_CommitRead(CircBuf* ring, uint32_t n);
