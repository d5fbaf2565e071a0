; The Windows installer: vellomir.exe, a sample Vellomir.ini, the README with its pages and the
; licence in a folder the user chooses, the service registered by the program's own /INSTALL, and an
; uninstaller in the system's list of programs. /S runs either without a window.
;
; Built by cmake/WindowsInstaller.cmake (target installer), which defines VERSION, EXE, INI,
; README, DOCS (the folder of its pages), LICENSE and OUTFILE.

Unicode true
; 64-bit stubs and plugins: the program is 64-bit, and so are the registry and the folders the
; installer then sees.
Target amd64-unicode
SetCompressor /SOLID lzma

!include "${__FILEDIR__}/service.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vellomir"

Name "Vellomir ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Vellomir"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey ProductName "Vellomir"
VIAddVersionKey ProductVersion "${VERSION}"
VIAddVersionKey CompanyName "Kestrune"
VIAddVersionKey LegalCopyright "Copyright (c) 2026 Kestrune, MIT License"
VIAddVersionKey FileDescription "Vellomir ${VERSION} setup"
VIAddVersionKey FileVersion "${VERSION}"

LicenseData "${LICENSE}"
Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section
  ; A service already registered (an earlier installation) runs the program about to be
  ; replaced, and /INSTALL refuses a service that exists: stopped here, removed below.
  Call StopService
  ClearErrors
  ReadRegStr $5 HKLM "${VELLOMIR_SERVICE_KEY}" "ImagePath"
  StrCpy $6 0
  ${IfNot} ${Errors}
    StrCpy $6 1
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=vellomir.exe" "${EXE}"
  File "/oname=README.md" "${README}"
  ; The pages the README links to, where its links find them.
  SetOutPath "$INSTDIR\docs"
  File "${DOCS}\*.md"
  SetOutPath "$INSTDIR"
  File "/oname=LICENSE.txt" "${LICENSE}"
  ; The user's settings survive a reinstallation.
  SetOverwrite off
  File "/oname=Vellomir.ini" "${INI}"
  SetOverwrite on
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ${If} $6 = 1
    ExecWait '"$INSTDIR\vellomir.exe" /UNINSTALL /SILENT'
  ${EndIf}
  ExecWait '"$INSTDIR\vellomir.exe" /INSTALL /SILENT'
  ; The program tells of a failure only in a message (it exits 0, as a service does): the
  ; registration is checked where it lands.
  ClearErrors
  ReadRegStr $5 HKLM "${VELLOMIR_SERVICE_KEY}" "ImagePath"
  ${If} ${Errors}
  ${OrIf} $5 != '"$INSTDIR\vellomir.exe"'
    MessageBox MB_OK|MB_ICONSTOP "The service Service1 could not be registered." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ${If} $ServiceWasRunning = 1
    Call StartService
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Vellomir"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Kestrune"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vellomir.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Sets $0 to 1 when the files $1 and $2 hold the same bytes, else to 0.
Function un.SameFiles
  StrCpy $0 0
  FileOpen $3 "$1" r
  ${If} $3 == ""
    Return
  ${EndIf}
  FileOpen $4 "$2" r
  ${If} $4 == ""
    FileClose $3
    Return
  ${EndIf}
  FileSeek $3 0 END $5
  FileSeek $4 0 END $6
  ${If} $5 = $6
    FileSeek $3 0 SET
    FileSeek $4 0 SET
    StrCpy $0 1
    ${Do}
      ClearErrors
      FileReadByte $3 $5
      ${IfThen} ${Errors} ${|} ${Break} ${|}
      FileReadByte $4 $6
      ${If} $5 != $6
        StrCpy $0 0
        ${Break}
      ${EndIf}
    ${Loop}
  ${EndIf}
  FileClose $3
  FileClose $4
FunctionEnd

Section "Uninstall"
  Call un.StopService
  ClearErrors
  ReadRegStr $5 HKLM "${VELLOMIR_SERVICE_KEY}" "ImagePath"
  ${IfNot} ${Errors}
    ExecWait '"$INSTDIR\vellomir.exe" /UNINSTALL /SILENT'
  ${EndIf}

  Delete "$INSTDIR\vellomir.exe"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\docs\*.md"
  RMDir "$INSTDIR\docs"
  Delete "$INSTDIR\LICENSE.txt"
  ; Settings the user changed stay; the sample as it was shipped goes.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\Vellomir.ini" "${INI}"
  StrCpy $1 "$INSTDIR\Vellomir.ini"
  StrCpy $2 "$PLUGINSDIR\Vellomir.ini"
  Call un.SameFiles
  ${If} $0 = 1
    Delete "$INSTDIR\Vellomir.ini"
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: changed settings and the service's activity log stay with their folder.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
