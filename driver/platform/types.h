// Basic scalar types of the kernel platform the driver is written against.
// Widths are fixed so that the record and the handler table have the same
// shape on i386 and x86-64 builds (pointers excepted).
#pragma once

#include <cstddef>
#include <cstdint>

typedef void VOID;
typedef void* PVOID;
typedef uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef int8_t CCHAR;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef uint32_t UINT;
typedef UINT* PUINT;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef char16_t WCHAR;
typedef WCHAR* PWSTR;

typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

typedef LONG NTSTATUS;
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)

// A 64-bit physical address, reachable as two 32-bit halves.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

// A counted UTF-16 string; Length and MaximumLength are in bytes.
typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

// The loader's driver object; the driver only passes it on.
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
