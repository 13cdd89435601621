// Byte plumbing of the ZIP engine: the 2,048-byte aligned input buffer, the 2,048-byte output
// buffer with its CRC, write and progress callback, and the memory mode that serves memextract.
// The decoders take every input byte through ReadByte (or straight from inptr/incnt, keeping the
// same csize accounting) and hand every output block to FlushOutput.
#pragma once
#include <stdint.h>
#include <sys/stat.h>

#define INBUFSIZ 2048   // input block size; the buffer has 4 more bytes (hold area + NUL)
#define OUTBUFSIZ 2048  // output block size; the buffer has 1 more byte for a NUL

// ---- input state ----
extern char zipfn[1025];                 // path of the archive being read
extern int zipfd;                        // read-only descriptor of the archive
extern int32_t ziplen;                   // size of the archive file in bytes
extern unsigned char* inbuf;             // INBUFSIZ + 4 bytes, allocated per engine call
extern unsigned char* hold;              // inbuf + INBUFSIZ: the end-record search's hold area
extern int32_t cur_zipfile_bufstart;     // file offset of inbuf[0]; a multiple of INBUFSIZ
extern unsigned char* inptr;             // next unread byte in inbuf
extern int32_t incnt;                    // unread bytes from inptr on
extern int32_t extra_bytes;              // real file offset minus the archive's own offsets
extern int32_t csize;                    // compressed bytes of the member not yet handed out
extern uint32_t ucsize;                  // uncompressed size of the current member
extern uint16_t bytebuf;                 // the cell the decoders have ReadByte fill
extern char sig[5];                      // 4 signature bytes and a NUL
extern struct stat statbuf;              // shared result of every stat in the engine

// ---- output state ----
extern unsigned char* outbuf;            // OUTBUFSIZ + 1 bytes, allocated per engine call
extern unsigned char* outout;            // the buffer handed to write: outbuf itself
extern unsigned char* outptr;            // next free byte in outbuf
extern int32_t outcnt;                   // bytes waiting in outbuf
extern int outfd;                        // descriptor of the current member's output
extern uint32_t crc32val;                // running CRC-32 register of the current member
extern int disk_full;                    // 0 ok; 1 write failed, go on; 2 write failed, stop
extern char answerbuf[10];               // last answer read from standard input
extern int (*pCallBack)(int);            // progress callback, or null
extern char filename[1025];              // output path of the current member
// The bound of the current member's output: its declared uncompressed size (UINT64_MAX: none).
// FlushOutput passes on no byte beyond it and sets out_overrun instead; out_total counts what it
// passed on. Checked once per block, so the bound costs nothing per byte; the decoders leave
// with result 1 at their next window hand-over once out_overrun is set.
extern uint64_t out_limit;
extern uint64_t out_total;
extern int out_overrun;
// 1: outfd was opened for this member at offset 0 with nothing else moving its offset, so after
// every whole write the offset is out_total (set by create_output_file, cleared per member).
extern int out_offset_known;

// ---- memory mode (meaningful while mem_mode is 1) ----
extern int mem_mode;                     // 1 while memextract runs
extern const unsigned char* memin_data;  // the caller's compressed block
extern uint32_t memin_length;            // its length
extern uint32_t memin_next;              // index of the next byte to hand out
extern unsigned char* memout_data;       // the caller's destination
extern uint32_t memout_capacity;         // its size
extern uint32_t memout_used;             // bytes already copied there

extern const uint32_t crc_32_tab[256];   // the standard reflected CRC-32 table (0xEDB88320)

// Opens zipfn into zipfd: 0, or 1 after "error:  can't open zipfile [ %s ]" on stderr.
int open_input_file();
// Copies the next n archive bytes to buf, refilling as needed; the count copied (0 at the end).
int readbuf(char* buf, unsigned n);
// Positions the input at archive offset a (+ extra_bytes): 0, 3 (before the file) or 51.
int reposition_input(int32_t a);
// Stores the next compressed byte of the member in *cell: 8, or 0 when the data is used up (the
// cell is then left as it was). csize goes down by one on every call, also past the end.
int ReadByte(uint16_t* cell);
// Reads the block that follows the buffered one into inbuf, as ReadByte does when the buffer is
// used up (for decoders that take bytes straight from inptr): the bytes now buffered, or 0 at
// the end of the archive or on a read error (the buffer is then empty). Only for incnt 0.
int32_t fill_inbuf();
// Appends the member's remaining compressed bytes, as they stand, to the output buffer,
// calling FlushOutput each time it fills, until ReadByte would return 0 or a write has failed
// (disk_full set). Bytes, flushes, csize and the input position end as a loop of ReadByte
// calls that appends each byte and stops on disk_full would leave them; the bytes move in runs.
void copy_stored_data();
// Flushes outbuf (CRC, write, callback): 0, 506 (memory destination full), 507, 508.
int FlushOutput();
// crc32val = CRC register updated over n bytes (no preset, no final inversion). Where the CPU
// has carry-less multiplication, runs of 64 bytes or more are folded with it, on the widest
// vectors (128, 256 or 512 bits) that the CPU and the system allow (crc32.h); the register ends
// the same either way.
void UpdateCRC(const unsigned char* buf, int n);
// 1: the CRC and the decoders use only their generic code, whatever the CPU offers (the choice
// of the faster variants is made per call, so tests may flip it to compare both). Default 0.
extern int mx_generic_code;
int ReadMemoryByte(uint16_t* cell);
int FlushMemory();
// Test-mode and symbolic-link flags that FlushOutput consults (defined by the engine).
extern int tflag;

// ---- added for the engine and its tests ----
// 1 while the data of a symbolic-link member is only read into memory and checked: FlushOutput
// then adds it to the CRC but writes nothing and reports no progress.
extern int symlnk_check;
// Resets the byte plumbing at the start of every engine call: empty buffers, offsets 0, no
// callback, memory mode off. The buffers themselves (inbuf, outbuf) are not touched.
void MX_Init_file_io();
// (Re)allocates inbuf (INBUFSIZ + 4) and outbuf (OUTBUFSIZ + 1), releasing earlier ones, and
// sets outout, hold, inptr and outptr: 0, or 1 when memory is short (both then null). Every
// engine call runs it at its start; the buffers stay valid until the next engine call, so a
// memory-mode caller may run it when outbuf is still null.
int MX_Alloc_buffers();
