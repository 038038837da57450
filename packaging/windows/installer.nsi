; The Windows installer of velmora: a per-user installation (no administrator rights, so an update
; installs without an elevation prompt) into %LOCALAPPDATA%\Programs\velmora.
;
; Defined by the build (makensis -D...): VERSION, PROGRAM (velmora.exe to install), OUTFILE, ICON,
; and LOADER when WebView2Loader.dll is to be shipped beside the program.
;
; Command line, beside NSIS's own /S (silent) and /D=folder:
;   /P       passive: no questions, only the progress page, closed when done
;   /UPDATE  the installed program is replacing itself: wait for it to end, keep the folder
;   /R       start the program once installed
;   /ARGS=<hex>  the started program's command line after its own path, UTF-8, two hexadecimal
;            digits a byte. Hexadecimal digits hold no blank, quote or slash, so nothing the
;            program passes on can be read as one of the installer's own options: NSIS scans the
;            whole command line for /S, /NCRC and /D= itself, inside quotes or not.
;   /ARGS    (older programs) everything after it is handed to the started program, as written

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
${StrStr}

!define PRODUCT "velmora"
!define IDENTIFIER "com.dunel.velmora"
!define PUBLISHER "dunel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PRODUCT}.exe"

Var Passive
Var Update
Var Relaunch
Var RelaunchArgs

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipUnlessInteractive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipUnlessInteractive
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Decodes the digits of /ARGS= in $R0 into $RelaunchArgs (UTF-8 into the installer's UTF-16).
; Anything malformed gives no arguments at all rather than a part of them.
Function DecodeRelaunchArgs
    StrCpy $RelaunchArgs ""
    StrCpy $R1 0 ; position in the digits
    StrCpy $R5 0 ; the character being assembled
    StrCpy $R6 0 ; continuation bytes still to come
    StrLen $R7 $R0
    ${DoWhile} $R1 < $R7
        StrCpy $R2 $R0 2 $R1
        IntOp $R1 $R1 + 2
        ; A pair that does not read back the same was not two hexadecimal digits.
        IntOp $R3 0x$R2 + 0
        IntFmt $R4 "%02X" $R3
        ${If} $R4 != $R2
            Goto malformed
        ${EndIf}
        ${If} $R6 > 0
            IntOp $R8 $R3 & 0xC0
            ${If} $R8 <> 0x80
                Goto malformed
            ${EndIf}
            IntOp $R5 $R5 << 6
            IntOp $R8 $R3 & 0x3F
            IntOp $R5 $R5 | $R8
            IntOp $R6 $R6 - 1
        ${ElseIf} $R3 < 0x80
            StrCpy $R5 $R3
        ${ElseIf} $R3 < 0xC2
            Goto malformed
        ${ElseIf} $R3 < 0xE0
            IntOp $R5 $R3 & 0x1F
            StrCpy $R6 1
        ${ElseIf} $R3 < 0xF0
            IntOp $R5 $R3 & 0x0F
            StrCpy $R6 2
        ${ElseIf} $R3 < 0xF5
            IntOp $R5 $R3 & 0x07
            StrCpy $R6 3
        ${Else}
            Goto malformed
        ${EndIf}
        ${If} $R6 = 0
            ; A zero would end the text; surrogates have no place in UTF-8.
            ${If} $R5 = 0
            ${OrIf} $R5 > 0x10FFFF
                Goto malformed
            ${EndIf}
            ${If} $R5 >= 0xD800
            ${AndIf} $R5 <= 0xDFFF
                Goto malformed
            ${EndIf}
            ${If} $R5 > 0xFFFF
                IntOp $R5 $R5 - 0x10000
                IntOp $R8 $R5 >> 10
                IntOp $R8 $R8 | 0xD800
                IntFmt $R8 "%c" $R8
                StrCpy $RelaunchArgs "$RelaunchArgs$R8"
                IntOp $R5 $R5 & 0x3FF
                IntOp $R5 $R5 | 0xDC00
            ${EndIf}
            IntFmt $R8 "%c" $R5
            StrCpy $RelaunchArgs "$RelaunchArgs$R8"
        ${EndIf}
    ${Loop}
    ${If} $R6 = 0
        Return
    ${EndIf}
malformed:
    StrCpy $RelaunchArgs ""
FunctionEnd

Function .onInit
    ${GetParameters} $0
    StrCpy $RelaunchArgs ""
    ${StrStr} $1 $0 "/ARGS="
    ${If} $1 != ""
        ; The digits run to the next blank; options after them are still the installer's.
        StrCpy $R0 $1 "" 6
        ${StrStr} $2 $R0 " "
        StrLen $2 $2
        StrLen $3 $R0
        IntOp $3 $3 - $2
        StrCpy $R0 $R0 $3
        Call DecodeRelaunchArgs
    ${Else}
        ; An older program's /ARGS ends the installer's own options: what follows belongs to the
        ; program, slashes and quotes included, so it is cut off before the options are read.
        ${StrStr} $1 $0 "/ARGS"
        ${If} $1 != ""
            StrLen $2 $1
            StrLen $3 $0
            IntOp $3 $3 - $2
            StrCpy $0 $0 $3
            StrCpy $RelaunchArgs $1 "" 5
            ; One separating space goes; the rest is the program's.
            StrCpy $2 $RelaunchArgs 1
            ${If} $2 == " "
                StrCpy $RelaunchArgs $RelaunchArgs "" 1
            ${EndIf}
        ${EndIf}
    ${EndIf}
    StrCpy $Passive 0
    StrCpy $Update 0
    StrCpy $Relaunch 0
    ClearErrors
    ${GetOptions} $0 "/P" $1
    ${IfNot} ${Errors}
        StrCpy $Passive 1
    ${EndIf}
    ClearErrors
    ${GetOptions} $0 "/UPDATE" $1
    ${IfNot} ${Errors}
        StrCpy $Update 1
    ${EndIf}
    ClearErrors
    ${GetOptions} $0 "/R" $1
    ${IfNot} ${Errors}
        StrCpy $Relaunch 1
    ${EndIf}
    ${If} $Passive == 1
        SetAutoClose true
    ${EndIf}
    ; An update replaces the installed program where it is. NSIS takes /D= from anywhere on the
    ; command line, so the folder the installation itself recorded wins over any it names.
    ${If} $Update == 1
        ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
        ${If} $1 != ""
            StrCpy $INSTDIR $1
        ${EndIf}
    ${EndIf}
FunctionEnd

Function SkipUnlessInteractive
    ${If} $Passive == 1
    ${OrIf} $Update == 1
        Abort
    ${EndIf}
FunctionEnd

; The program that started an update ends right after starting the installer; its executable may
; still be locked for a moment.
Function WaitForProgram
    StrCpy $1 0
    ${DoWhile} $1 < 100
        ClearErrors
        FileOpen $0 "$INSTDIR\${PRODUCT}.exe" a
        ${IfNot} ${Errors}
            FileClose $0
            Return
        ${EndIf}
        ${IfNot} ${FileExists} "$INSTDIR\${PRODUCT}.exe"
            Return
        ${EndIf}
        Sleep 100
        IntOp $1 $1 + 1
    ${Loop}
FunctionEnd

Section "Install"
    SetOutPath "$INSTDIR"
    ${If} $Update == 1
        Call WaitForProgram
    ${EndIf}
    File "/oname=${PRODUCT}.exe" "${PROGRAM}"
!ifdef LOADER
    File "/oname=WebView2Loader.dll" "${LOADER}"
!endif
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PRODUCT}.exe"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PRODUCT}.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

    ${If} $Relaunch == 1
        Exec '"$INSTDIR\${PRODUCT}.exe" $RelaunchArgs'
    ${EndIf}
SectionEnd

; The user's data (window placement, the web view profile) stays: it is the user's, and a later
; installation picks it up again.
Section "Uninstall"
    Delete "$INSTDIR\${PRODUCT}.exe"
    Delete "$INSTDIR\WebView2Loader.dll"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
