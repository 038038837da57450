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
;   /ARGS    everything after it is handed to the started program, as written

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

Function .onInit
    ${GetParameters} $0
    ; /ARGS ends the installer's own options: what follows belongs to the program, slashes and
    ; quotes included, so it is cut off before the options are read.
    StrCpy $RelaunchArgs ""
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
