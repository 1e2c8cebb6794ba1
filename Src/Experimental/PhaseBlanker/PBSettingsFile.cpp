// Settings file: at start, the eight initial phase states are read from PhaseBlanker.ini in
// the plug-in's folder under the simulator's folder, one integer per line in phase order.
// On Mac the host's HFS folder path is first turned into a POSIX path.
#include "PhaseBlanker.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if APL
#include <CoreFoundation/CoreFoundation.h>
#endif

#if IBM
static const char PB_SettingsRelativePath[] = "Resources\\plugins\\PhaseBlanker\\PhaseBlanker.ini";
#elif APL
static const char PB_SettingsRelativePath[] = "Resources:plugins:PhaseBlanker:PhaseBlanker.ini";
#else
static const char PB_SettingsRelativePath[] = "Resources/plugins/PhaseBlanker/PhaseBlanker.ini";
#endif

// The log lines begin "PhaseBlankerXXX": users and their searches of the simulator's log know
// them by these exact texts.
#define PB_PATH_SIZE 1024
#define PB_CONVERTED_PATH_SIZE 256
#define PB_LINE_SIZE 256
#define PB_LINE_READ_SIZE 255 // at most 254 characters and the NUL

#if APL
// HFS path to POSIX path through CoreFoundation; 0 on success, -1 on failure. Everything
// made here is released before returning, on every path.
int PB_ConvertPath(const char *inPath, char *outPath, int outPathSize)
{
    CFStringRef hfsPath =
        CFStringCreateWithCString(kCFAllocatorDefault, inPath, kCFStringEncodingMacRoman);
    if (hfsPath == NULL)
        return -1;

    CFURLRef url =
        CFURLCreateWithFileSystemPath(kCFAllocatorDefault, hfsPath, kCFURLHFSPathStyle, 0);
    if (url == NULL) {
        CFRelease(hfsPath);
        return -1;
    }

    CFStringRef posixPath = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    if (posixPath == NULL) {
        CFRelease(url);
        CFRelease(hfsPath);
        return -1;
    }

    // The POSIX path goes to fopen, and the Mac's file systems name files in UTF-8: taken in
    // Mac Roman (as the HFS path comes), a folder such as "Jürgen" would not be found.
    int result = 0;
    if (!CFStringGetCString(posixPath, outPath, outPathSize, kCFStringEncodingUTF8))
        result = -1;

    CFRelease(posixPath);
    CFRelease(url);
    CFRelease(hfsPath);
    return result;
}
#endif

// Builds the settings file's full path into outPath (PB_PATH_SIZE bytes). Returns 0 when the
// system path and the relative path do not fit together, leaving nothing written past it.
static int PB_BuildSettingsPath(char *outPath)
{
    outPath[0] = '\0';
    XPLMGetSystemPath(outPath);
    // The host NUL-terminates the folder it writes; trust nothing beyond our own buffer.
    const char *end = (const char *)memchr(outPath, '\0', PB_PATH_SIZE);
    size_t systemLength = end ? (size_t)(end - outPath) : PB_PATH_SIZE;
    if (systemLength + sizeof PB_SettingsRelativePath > PB_PATH_SIZE) {
        XPLMDebugString("PhaseBlankerXXX - PluginDatFile path too long\n");
        return 0;
    }
    memcpy(outPath + systemLength, PB_SettingsRelativePath, sizeof PB_SettingsRelativePath);

#if APL
    char converted[PB_CONVERTED_PATH_SIZE];
    if (PB_ConvertPath(outPath, converted, PB_CONVERTED_PATH_SIZE) == 0)
        strcpy(outPath, converted); // converted holds at most 255 characters
    else
        XPLMDebugString("PhaseBlankerXXX - Unable to convert PluginDatFile path\n");
#endif
    return 1;
}

// Reads one line into outLine: at most inReadSize - 1 characters, the line feed kept when it
// fits, NUL-terminated. The rest of a longer line is read and dropped up to and including
// its line feed, so each line of the file gives exactly one phase. Returns 0 at the end of
// the data, when no character at all was left to read.
static int PB_ReadLine(FILE *inFile, char *outLine, int inReadSize)
{
    int length = 0;
    int c = EOF;
    while (length < inReadSize - 1 && (c = getc(inFile)) != EOF) {
        outLine[length++] = (char)c;
        if (c == '\n')
            break;
    }
    outLine[length] = '\0';
    if (length == 0)
        return 0;
    if (c != '\n' && c != EOF) {
        while ((c = getc(inFile)) != EOF && c != '\n') {
        }
    }
    return 1;
}

// The line's text as atoi reads it (white space, sign, digits up to the first other
// character, 0 without digits), held to the 32-bit range instead of overflowing.
static int PB_TextToPhaseState(const char *inText)
{
    long value = strtol(inText, NULL, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

void PB_ReadSettingsFile(void)
{
    char path[PB_PATH_SIZE];
    if (!PB_BuildSettingsPath(path))
        return;

    // Text mode: on Windows the reads drop the CR of a CR LF pair and 0x1A ends the data.
    FILE *file = fopen(path, "r");
    if (file == NULL) {
        XPLMDebugString("PhaseBlankerXXX.xpl, Error - PhaseBlanker.ini file not found\n");
        return;
    }

    char line[PB_LINE_SIZE];
    // A phase whose line is missing keeps the default it already holds.
    for (int i = 0; i < PB_PHASE_COUNT && PB_ReadLine(file, line, PB_LINE_READ_SIZE); i++) {
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\r')
            line[--length] = '\0';
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        // Some Windows editors begin a UTF-8 file with a byte-order mark. It is no part of the
        // first number, which would otherwise read as 0 and hide Terrain.
        const char *text = line;
        if (i == 0 && (unsigned char)line[0] == 0xEF && (unsigned char)line[1] == 0xBB &&
            (unsigned char)line[2] == 0xBF)
            text += 3;
        PhaseBlankerData[i] = PB_TextToPhaseState(text);
    }
    fclose(file);
}
