; Nimbrel's installer and uninstaller: per user, without administrator rights for the files.
; The build writes config.nsh (version, application id, folders, signing) and files.nsh (the
; files it ships) beside this script's output and runs makensis with /DCONFIG=<that folder>.
;
; Options besides NSIS's own /S and /D=FOLDER:
;   /STARTUP=tray|window|off   Start with Windows (default tray)
;   /ADMIN                     set up the administrator start (asks Windows for the rights)
;   /LOG=FILE                  every step and message also go to FILE (UTF-16)
;   /REMOVESETTINGS            (uninstaller) remove the settings folder too
; Exit codes: 0 done; 1 cancelled; 2 nothing installed or removed, nothing changed; 3 installed
; or removed, but a step after the files did not work (said in words, and in the log).

Unicode true
Target amd64-unicode
!include "${CONFIG}\config.nsh"
!include "${CONFIG}\files.nsh"
!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include TextFunc.nsh
!include WinMessages.nsh
!include WinVer.nsh

!define EXE "NimbrelCompanion.exe"
!define UNINSTALLER "Uninstall Nimbrel.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}_is1"
!define SHORTCUT "$SMPROGRAMS\Nimbrel.lnk"
; Inside the install folder while files change hands, so every rename stays on one drive.
!define STAGE ".nimbrel-new"
!define BACKUP ".nimbrel-old"
!define NOT_CHANGED 2
!define NOT_COMPLETE 3

Name "Nimbrel"
OutFile "${OUTFILE}"
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS Win10
SetCompressor /SOLID lzma
AllowSkipFiles off
InstallDir "$LOCALAPPDATA\Programs\Nimbrel"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
BrandingText "Nimbrel ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Nimbrel"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=1033 "FileDescription" "Nimbrel installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"

!ifdef SIGN_COMMAND
  ; The uninstaller is signed while it is written, the installer once it is made.
  !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
  !finalize '${SIGN_COMMAND} "%1"' = 0
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

Var StartChoice   ; tray, window or off
Var AdminChoice   ; 1 when ticked
Var LogFile       ; the /LOG file, or empty
Var Changed       ; 1 once the install folder was touched
Var FolderWasThere
Var HadEntry
Var HadShortcut
Var RemoveSettings
Var Incomplete    ; 1 when a step after the files did not work
Var Radio.Tray
Var Radio.Window
Var Radio.Off
Var Check.Admin
Var Check.Settings

; ---------------------------------------------------------------------------------------
; Helpers shared by the installer and the uninstaller (NSIS wants an un. copy of each).

; A line in the details list and in the /LOG file.
!macro NoteFunction un
Function ${un}Note
  Exch $0
  DetailPrint "$0"
  ${If} $LogFile != ""
    ClearErrors
    FileOpen $1 "$LogFile" a
    ${IfNot} ${Errors}
      FileSeek $1 0 END
      FileWriteUTF16LE $1 "$0$\r$\n"
      FileClose $1
    ${EndIf}
  ${EndIf}
  Pop $0
FunctionEnd
!macroend
!insertmacro NoteFunction ""
!insertmacro NoteFunction "un."

!macro Note text
  Push "${text}"
  !ifdef __UNINSTALL__
    Call un.Note
  !else
    Call Note
  !endif
!macroend

; Tells the player in a message (none in silent mode) and in the log.
!macro Tell text
  !insertmacro Note "${text}"
  MessageBox MB_OK|MB_ICONEXCLAMATION "${text}" /SD IDOK
!macroend

; Runs the app with an option and waits for it: $R0 = its exit code ("error" when it could
; not start, "timeout"), its printed lines go to the details list. A start that fails is tried
; twice more: a program file just written can be held for a moment by a virus scanner.
!macro RunAppFunction un
Function ${un}RunApp
  Exch $0
  Push $2
  StrCpy $2 0
  ${Do}
    nsExec::ExecToStack /TIMEOUT=120000 '$0'
    Pop $R0
    Pop $1
    ${If} $R0 != "error"
    ${OrIf} $2 >= 2
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    Sleep 500
  ${Loop}
  ${TrimNewLines} "$1" $1
  ${If} $1 != ""
    Push $1
    Call ${un}Note
  ${EndIf}
  Pop $2
  Pop $0
FunctionEnd
!macroend
!insertmacro RunAppFunction ""
!insertmacro RunAppFunction "un."

!macro RunApp command
  Push '${command}'
  !ifdef __UNINSTALL__
    Call un.RunApp
  !else
    Call RunApp
  !endif
!macroend

; The copy that was asked to quit lets go of its port before its process ends; its file can
; be replaced or deleted only after that. Waits up to 15 s until $0 (a program file) can be
; opened for writing.
!macro WaitForExitFunction un
Function ${un}WaitForExit
  ${IfNot} ${FileExists} "$0"
    Return
  ${EndIf}
  StrCpy $2 0
  ${Do}
    ClearErrors
    FileOpen $1 "$0" a
    ${IfNot} ${Errors}
      FileClose $1
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 > 60
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd
!macroend
!insertmacro WaitForExitFunction ""
!insertmacro WaitForExitFunction "un."

; Runs a program through the Windows elevation prompt and waits for it: $R0 = its exit code,
; "declined" when the player said no, "error" when it could not start. $0 = file, $1 = options.
!macro RunElevatedFunction un
Function ${un}RunElevated
  ; SHELLEXECUTEINFOW as 64-bit Windows lays it out (112 bytes), with
  ; SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC.
  System::Call '*(i 112, i 0x140, p $HWNDPARENT, w "runas", w r0, w r1, p 0, i 1, i 0, p 0, p 0, p 0, p 0, i 0, i 0, p 0, p 0) p .r2'
  System::Call 'shell32::ShellExecuteExW(p r2) i .r3 ?e'
  Pop $4
  ${If} $3 == 0
    ${If} $4 == 1223
      StrCpy $R0 "declined"
    ${Else}
      StrCpy $R0 "error"
    ${EndIf}
  ${Else}
    System::Call '*$2(i, i, p, p, p, p, p, i, i, p, p, p, p, i, i, p, p .r5)'
    ${If} $5 == 0
      StrCpy $R0 "error"
    ${Else}
      System::Call 'kernel32::WaitForSingleObject(p r5, i -1)'
      System::Call 'kernel32::GetExitCodeProcess(p r5, *i .r6) i .r3'
      System::Call 'kernel32::CloseHandle(p r5)'
      ${If} $3 == 0
        StrCpy $R0 "error"
      ${Else}
        StrCpy $R0 $6
      ${EndIf}
    ${EndIf}
  ${EndIf}
  System::Free $2
FunctionEnd
!macroend
!insertmacro RunElevatedFunction ""
!insertmacro RunElevatedFunction "un."

; ---------------------------------------------------------------------------------------
; Installer pages.

!define MUI_PAGE_HEADER_TEXT "Licence"
!define MUI_PAGE_HEADER_SUBTEXT "Please read the Nimbrel licence before you install the app."
!insertmacro MUI_PAGE_LICENSE "${LICENCE}"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE FolderLeave
!insertmacro MUI_PAGE_DIRECTORY
Page custom StartPage StartPageLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start Nimbrel now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartApp
!insertmacro MUI_PAGE_FINISH

UninstPage custom un.OptionsPage un.OptionsPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetShellVarContext current
  StrCpy $StartChoice "tray"
  StrCpy $AdminChoice 0
  StrCpy $Incomplete 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/LOG=" $1
  ${IfNot} ${Errors}
    StrCpy $LogFile $1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/STARTUP=" $1
  ${IfNot} ${Errors}
    ${If} $1 == "tray"
    ${OrIf} $1 == "window"
    ${OrIf} $1 == "off"
      StrCpy $StartChoice $1
    ${Else}
      !insertmacro Tell "Unknown choice /STARTUP=$1: use tray, window or off. Nothing was installed."
      SetErrorLevel ${NOT_CHANGED}
      Quit
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/ADMIN" $1
  ${IfNot} ${Errors}
    StrCpy $AdminChoice 1
  ${EndIf}
  ${IfNot} ${AtLeastWin10}
    !insertmacro Tell "Nimbrel needs Windows 10 or 11, so nothing was installed."
    SetErrorLevel ${NOT_CHANGED}
    Quit
  ${EndIf}
  ; NSIS quietly puts its default in place of a /D= folder it finds unusable (one below a
  ; file, on a missing drive); the folder asked for is the one to install in, or none.
  System::Call 'kernel32::GetCommandLineW() w .r0'
  ${WordFind} "$0" " /D=" "E+1}" $1
  ${IfNot} ${Errors}
    ${TrimNewLines} "$1" $1
    StrCpy $2 $1 "" -1
    ${If} $2 == "\"
      StrCpy $1 $1 -1
    ${EndIf}
    ${If} $1 != $INSTDIR
      !insertmacro Tell "Nimbrel cannot be installed in $1: this folder cannot be made or written (it may need administrator rights, or its drive is missing). Nothing was installed."
      SetErrorLevel ${NOT_CHANGED}
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; Whether $0 (a folder) can be made and written: $1 = 1 when it can. A folder this made for the
; test is taken away again.
Function CanWrite
  StrCpy $1 0
  StrCpy $2 0
  ${IfNot} ${FileExists} "$0\*.*"
    ${If} ${FileExists} "$0"
      Return  ; a file of that name
    ${EndIf}
    StrCpy $2 1
    ClearErrors
    CreateDirectory "$0"
    ${If} ${Errors}
      Return
    ${EndIf}
  ${EndIf}
  ClearErrors
  FileOpen $3 "$0\.nimbrel-write-test" w
  ${IfNot} ${Errors}
    FileClose $3
    Delete "$0\.nimbrel-write-test"
    StrCpy $1 1
  ${EndIf}
  ${If} $2 == 1
    RMDir "$0"
  ${EndIf}
FunctionEnd

Function FolderLeave
  StrCpy $0 $INSTDIR
  Call CanWrite
  ${If} $1 != 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "Nimbrel cannot be installed in $INSTDIR: this folder cannot be made or written (it may need administrator rights, or its drive is missing). Choose a folder of your own, such as $LOCALAPPDATA\Programs\Nimbrel."
    Abort
  ${EndIf}
FunctionEnd

Function StartPage
  !insertmacro MUI_HEADER_TEXT "Start with Windows" "Choose how Nimbrel starts when you sign in to Windows."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 0 100% 12u "Start with Windows in the tray (recommended)"
  Pop $Radio.Tray
  ${NSD_CreateRadioButton} 0 16u 100% 12u "Start with Windows with its window open"
  Pop $Radio.Window
  ${NSD_CreateRadioButton} 0 32u 100% 12u "Do not start with Windows"
  Pop $Radio.Off
  ${If} $StartChoice == "window"
    ${NSD_Check} $Radio.Window
  ${ElseIf} $StartChoice == "off"
    ${NSD_Check} $Radio.Off
  ${Else}
    ${NSD_Check} $Radio.Tray
  ${EndIf}
  ${NSD_CreateCheckbox} 0 60u 100% 12u "Start Nimbrel with administrator rights (Windows asks you once)"
  Pop $Check.Admin
  ${If} $AdminChoice == 1
    ${NSD_Check} $Check.Admin
  ${EndIf}
  ${NSD_CreateLabel} 12u 74u 95% 36u "Only needed when World of Warcraft runs as administrator: without the same rights Nimbrel cannot type into it. You can also leave this off; Nimbrel asks when it sees the game running that way."
  Pop $0
  nsDialogs::Show
FunctionEnd

Function StartPageLeave
  ${NSD_GetState} $Radio.Window $0
  ${NSD_GetState} $Radio.Off $1
  ${If} $0 == ${BST_CHECKED}
    StrCpy $StartChoice "window"
  ${ElseIf} $1 == ${BST_CHECKED}
    StrCpy $StartChoice "off"
  ${Else}
    StrCpy $StartChoice "tray"
  ${EndIf}
  ${NSD_GetState} $Check.Admin $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $AdminChoice 1
  ${Else}
    StrCpy $AdminChoice 0
  ${EndIf}
FunctionEnd

Function StartApp
  Exec '"$INSTDIR\${EXE}"'
FunctionEnd

; ---------------------------------------------------------------------------------------
; Installing: the running copy quits, the files go to a folder beside their places and are
; then moved in, each old file kept aside until the whole install stands. Any failure puts
; the old files back and takes the new ones away.

!macro MoveIn rel dir
  ${If} $R9 == 0
    ${If} ${FileExists} "$INSTDIR\${rel}"
      CreateDirectory "$INSTDIR\${BACKUP}\${dir}"
      ClearErrors
      Rename "$INSTDIR\${rel}" "$INSTDIR\${BACKUP}\${rel}"
      ${If} ${Errors}
        StrCpy $R9 "$INSTDIR\${rel}"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $R9 == 0
    CreateDirectory "$INSTDIR\${dir}"
    ClearErrors
    Rename "$INSTDIR\${STAGE}\${rel}" "$INSTDIR\${rel}"
    ${If} ${Errors}
      StrCpy $R9 "$INSTDIR\${rel}"
    ${EndIf}
  ${EndIf}
!macroend

!macro MoveBack rel dir
  ${IfNot} ${FileExists} "$INSTDIR\${STAGE}\${rel}"
    Delete "$INSTDIR\${rel}"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${BACKUP}\${rel}"
    Rename "$INSTDIR\${BACKUP}\${rel}" "$INSTDIR\${rel}"
  ${EndIf}
!macroend

!macro RemoveEmptyFolder dir
  RMDir "$INSTDIR\${dir}"
!macroend
!macro RemoveEmptyStageFolder dir
  RMDir "$INSTDIR\${STAGE}\${dir}"
  RMDir "$INSTDIR\${BACKUP}\${dir}"
!macroend

Var OldLocation
Var OldVersion
Var OldName
Var OldPublisher
Var OldUninstall
Var OldIcon

Function Rollback
  ${If} $Changed != 1
    Return
  ${EndIf}
  StrCpy $Changed 0
  ; out of the folders about to go: a process's working folder cannot be removed
  SetOutPath "$PLUGINSDIR"
  ${If} $HadShortcut != 1
    Delete "${SHORTCUT}"
  ${EndIf}
  ${If} $HadEntry == 1
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" $OldLocation
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" $OldVersion
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" $OldName
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" $OldPublisher
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" $OldUninstall
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" $OldIcon
  ${Else}
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
  !insertmacro NIM_EACH_FILE MoveBack
  !insertmacro MoveBack "${UNINSTALLER}" ""
  RMDir /r "$INSTDIR\${STAGE}"
  !insertmacro NIM_EACH_FOLDER RemoveEmptyStageFolder
  RMDir "$INSTDIR\${BACKUP}"
  ${If} $FolderWasThere != 1
    !insertmacro NIM_EACH_FOLDER RemoveEmptyFolder
    RMDir "$INSTDIR"
  ${EndIf}
FunctionEnd

; Stops the install: says why, puts everything back, exits with NOT_CHANGED.
!macro Fail text
  !insertmacro Tell "${text}"
  Call Rollback
  SetErrorLevel ${NOT_CHANGED}
  Abort
!macroend

Function .onInstFailed
  Call Rollback
  SetErrorLevel ${NOT_CHANGED}
FunctionEnd

Section "Nimbrel"
  SetDetailsPrint both
  !insertmacro Note "Installing Nimbrel ${VERSION} in $INSTDIR"

  ; 1. The running copy is asked to quit, by the new executable from a temporary folder.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${SOURCE}\${EXE}"
  !insertmacro RunApp '"$PLUGINSDIR\${EXE}" --quit-running'
  ${If} $R0 == 1
    !insertmacro Fail "Nimbrel is still running and did not close within 10 seconds, so nothing was installed. Quit it from its tray icon (right-click, Quit) and run the installer again."
  ${ElseIf} $R0 != 0
    !insertmacro Fail "The installer could not ask the running Nimbrel to close (the answer was $R0), so nothing was installed. Restart Windows and run the installer again."
  ${EndIf}
  StrCpy $0 "$INSTDIR\${EXE}"
  Call WaitForExit

  ; 2. The folder can be written.
  StrCpy $0 $INSTDIR
  Call CanWrite
  ${If} $1 != 1
    !insertmacro Fail "Nimbrel cannot be installed in $INSTDIR: this folder cannot be made or written (it may need administrator rights, or its drive is missing). Nothing was installed. Choose a folder of your own, such as $LOCALAPPDATA\Programs\Nimbrel."
  ${EndIf}
  StrCpy $FolderWasThere 0
  ${If} ${FileExists} "$INSTDIR\*.*"
    StrCpy $FolderWasThere 1
  ${EndIf}
  ClearErrors
  ReadRegStr $OldLocation HKCU "${UNINSTALL_KEY}" "InstallLocation"
  StrCpy $HadEntry 1
  ${If} ${Errors}
    StrCpy $HadEntry 0
  ${EndIf}
  StrCpy $HadShortcut 0
  ${If} ${FileExists} "${SHORTCUT}"
    StrCpy $HadShortcut 1
  ${EndIf}
  ReadRegStr $OldVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $OldName HKCU "${UNINSTALL_KEY}" "DisplayName"
  ReadRegStr $OldPublisher HKCU "${UNINSTALL_KEY}" "Publisher"
  ReadRegStr $OldUninstall HKCU "${UNINSTALL_KEY}" "UninstallString"
  ReadRegStr $OldIcon HKCU "${UNINSTALL_KEY}" "DisplayIcon"

  ; 3. The files, into a folder of their own first.
  StrCpy $Changed 1
  RMDir /r "$INSTDIR\${STAGE}"
  RMDir /r "$INSTDIR\${BACKUP}"
  !insertmacro NIM_STAGE_FILES "$INSTDIR\${STAGE}"
  ClearErrors
  WriteUninstaller "$INSTDIR\${STAGE}\${UNINSTALLER}"
  ${If} ${Errors}
    !insertmacro Fail "The installer could not write its files in $INSTDIR (is the disk full?). Nothing was installed."
  ${EndIf}

  ; 4. Moved into their places.
  StrCpy $R9 0
  !insertmacro NIM_EACH_FILE MoveIn
  !insertmacro MoveIn "${UNINSTALLER}" ""
  ${If} $R9 != 0
    !insertmacro Fail "The installer could not replace $R9 (another program may have it open), so nothing was installed and the earlier files are back. Close that program and run the installer again."
  ${EndIf}

  ; 5. The uninstall entry, which the app's own starts keep up to date.
  ClearErrors
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Nimbrel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${If} ${Errors}
    !insertmacro Fail "The installer could not write Nimbrel's entry in Windows' list of apps, so nothing was installed."
  ${EndIf}

  ; 6. The Start-menu shortcut. Its "Start in" is the output folder at this moment, so the
  ; install folder, not the staging folder that goes below.
  ClearErrors
  SetOutPath "$INSTDIR"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  ${If} ${Errors}
    !insertmacro Fail "The installer could not make Nimbrel's Start-menu shortcut, so nothing was installed."
  ${EndIf}

  ; The install stands: the old files go.
  SetOutPath "$INSTDIR"
  RMDir /r "$INSTDIR\${BACKUP}"
  RMDir /r "$INSTDIR\${STAGE}"
  StrCpy $Changed 0
  !insertmacro Note "Files, Start-menu shortcut and Windows' list of apps done"

  ; 7. The player's choices, by the installed app itself. The app works without them, so a
  ; failure here is said and leaves the install standing.
  !insertmacro RunApp '"$INSTDIR\${EXE}" --startup=$StartChoice'
  ${If} $R0 != 0
    StrCpy $Incomplete 1
    ${If} $StartChoice == "off"
      !insertmacro Tell "Nimbrel is installed, but Windows did not let it switch off starting with Windows (answer $R0). You can change this in Nimbrel's settings."
    ${Else}
      !insertmacro Tell "Nimbrel is installed, but Windows did not let it start with Windows (answer $R0). You can switch this on in Nimbrel's settings."
    ${EndIf}
  ${Else}
    !insertmacro Note "Start with Windows: $StartChoice"
  ${EndIf}

  ${If} $AdminChoice == 1
    StrCpy $0 "$INSTDIR\${EXE}"
    StrCpy $1 "--setup-admin"
    Call RunElevated
    ${If} $R0 == 0
      !insertmacro Note "Administrator start set up"
    ${Else}
      StrCpy $Incomplete 1
      ${If} $R0 == "declined"
        !insertmacro Tell "Nimbrel is installed without the administrator start, because the Windows prompt was declined. Nimbrel asks again when it sees World of Warcraft running as administrator."
      ${ElseIf} $R0 == 2
        !insertmacro Tell "Nimbrel is installed without the administrator start: this copy of Nimbrel cannot set it up (it is not a release build, or Windows did not give it administrator rights)."
      ${ElseIf} $R0 == 1
        !insertmacro Tell "Nimbrel is installed without the administrator start: Windows' Task Scheduler did not take Nimbrel's task. Nimbrel asks again when it sees World of Warcraft running as administrator."
      ${Else}
        !insertmacro Tell "Nimbrel is installed without the administrator start: it could not be run with administrator rights (answer $R0)."
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $Incomplete == 1
    SetErrorLevel ${NOT_COMPLETE}
  ${EndIf}
  !insertmacro Note "Nimbrel ${VERSION} is installed"
SectionEnd

; ---------------------------------------------------------------------------------------
; Uninstalling.

Function un.onInit
  SetShellVarContext current
  StrCpy $RemoveSettings 0
  StrCpy $Incomplete 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/LOG=" $1
  ${IfNot} ${Errors}
    StrCpy $LogFile $1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveSettings 1
  ${EndIf}
FunctionEnd

Function un.OptionsPage
  !insertmacro MUI_HEADER_TEXT "Uninstall Nimbrel" "Nimbrel will be removed from $INSTDIR."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 36u "The app, its Start-menu shortcut, its speech models and its administrator start are removed. Your settings, Steam Deck pairings, learned names and saved reports are kept in $APPDATA\Nimbrel unless you tick the box below."
  Pop $0
  ${NSD_CreateCheckbox} 0 44u 100% 12u "Remove my settings too"
  Pop $Check.Settings
  ${If} $RemoveSettings == 1
    ${NSD_Check} $Check.Settings
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.OptionsPageLeave
  ${NSD_GetState} $Check.Settings $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveSettings 1
  ${Else}
    StrCpy $RemoveSettings 0
  ${EndIf}
FunctionEnd

Function un.onUninstFailed
  SetErrorLevel ${NOT_CHANGED}
FunctionEnd

; The names in the answer file of "--remove-models" (UTF-8, one a line), joined by ", ":
; $R1, empty when there are none or the file is missing.
Function un.HolderNames
  StrCpy $R1 ""
  System::Call 'kernel32::CreateFileW(w "$PLUGINSDIR\models-left.txt", i 0x80000000, i 1, p 0, i 3, i 0, p 0) p .r2'
  ${If} $2 == -1
    Return
  ${EndIf}
  System::Alloc 4096
  Pop $3
  System::Call 'kernel32::ReadFile(p r2, p r3, i 4095, *i 0 r4, p 0) i .r5'
  System::Call 'kernel32::CloseHandle(p r2)'
  ${If} $5 != 0
  ${AndIf} $4 > 0
    IntPtrOp $6 $3 + $4
    System::Call '*$6(&i1 0)'
    System::Call 'kernel32::MultiByteToWideChar(i 65001, i 0, p r3, i -1, w .r7, i ${NSIS_MAX_STRLEN}) i .r5'
    ${If} $5 > 0
      ${WordReplace} "$7" "$\r$\n" ", " "+" $R1
      ${WordReplace} "$R1" "$\n" ", " "+" $R1
    ${EndIf}
  ${EndIf}
  System::Free $3
FunctionEnd

!macro Remove rel dir
  Delete "$INSTDIR\${rel}"
  ${If} ${FileExists} "$INSTDIR\${rel}"
    StrCpy $R8 "$R8$\r$\n$INSTDIR\${rel}"
  ${EndIf}
!macroend

Section "Uninstall"
  SetDetailsPrint both
  InitPluginsDir
  ; out of the install folder, which goes
  SetOutPath "$PLUGINSDIR"
  !insertmacro Note "Removing Nimbrel from $INSTDIR"

  ; 1. The running copy quits.
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    !insertmacro RunApp '"$INSTDIR\${EXE}" --quit-running'
    ${If} $R0 == 1
      !insertmacro Tell "Nimbrel is still running and did not close within 10 seconds, so nothing was removed. Quit it from its tray icon (right-click, Quit) and run the uninstaller again."
      SetErrorLevel ${NOT_CHANGED}
      Abort
    ${ElseIf} $R0 != 0
      !insertmacro Tell "The uninstaller could not ask the running Nimbrel to close (the answer was $R0), so nothing was removed. Restart Windows and run the uninstaller again."
      SetErrorLevel ${NOT_CHANGED}
      Abort
    ${EndIf}
    StrCpy $0 "$INSTDIR\${EXE}"
    Call un.WaitForExit

    ; 2. Start with Windows off, so nothing starts a removed program at sign-in.
    !insertmacro RunApp '"$INSTDIR\${EXE}" --startup=off'
    ${If} $R0 != 0
      StrCpy $Incomplete 1
      !insertmacro Tell "Windows did not let Nimbrel switch off starting with Windows (answer $R0). Remove Nimbrel under Startup apps in Windows' settings."
    ${EndIf}

    ; 3. The administrator task: deleted as the player when its rights allow that, and with
    ; the Windows prompt only when it or the firewall rule (which needs the rights) is still there.
    !insertmacro RunApp '"$INSTDIR\${EXE}" --remove-admin'
    ${If} $R0 == 1
      StrCpy $0 "$INSTDIR\${EXE}"
      StrCpy $1 "--remove-admin"
      Call un.RunElevated
      ${If} $R0 != 0
        StrCpy $Incomplete 1
        !insertmacro Tell "Nimbrel's administrator start is still set up (answer $R0). Open Task Scheduler and delete the task $\"Nimbrel (administrator)$\", and in Windows Defender Firewall the rule $\"Nimbrel (Steam Deck link)$\"."
      ${Else}
        !insertmacro Note "Administrator start removed"
      ${EndIf}
    ${ElseIf} $R0 != 0
      StrCpy $Incomplete 1
      !insertmacro Note "The administrator start could not be checked (answer $R0)"
    ${EndIf}

    ; 4. The speech models, with the programs that still hold some of them named.
    ${Do}
      Delete "$PLUGINSDIR\models-left.txt"
      !insertmacro RunApp '"$INSTDIR\${EXE}" --remove-models "$PLUGINSDIR\models-left.txt"'
      ${If} $R0 == 0
        !insertmacro Note "Speech models removed"
        ${Break}
      ${EndIf}
      ${If} $R0 == 1
        Call un.HolderNames
        ${If} $R1 != ""
          StrCpy $R2 "Some speech model files could not be removed because these programs still use them: $R1. Close them and choose Retry, or choose Cancel to leave those files in $LOCALAPPDATA\Nimbrel; everything else is removed."
        ${Else}
          StrCpy $R2 "Some speech model files could not be removed because a program still uses them (Windows did not say which). Close the programs that might and choose Retry, or choose Cancel to leave those files in $LOCALAPPDATA\Nimbrel; everything else is removed."
        ${EndIf}
      ${Else}
        StrCpy $R2 "The speech models could not be removed (answer $R0). Choose Retry to try again, or Cancel to leave them in $LOCALAPPDATA\Nimbrel; everything else is removed."
      ${EndIf}
      !insertmacro Note "$R2"
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R2" /SD IDCANCEL IDRETRY again
      StrCpy $Incomplete 1
      !insertmacro Note "Speech model files left in $LOCALAPPDATA\Nimbrel"
      ${Break}
      again:
    ${Loop}
  ${Else}
    StrCpy $Incomplete 1
    !insertmacro Note "$INSTDIR\${EXE} is missing: the speech models, Start with Windows and the administrator start were left as they are"
  ${EndIf}

  ; 5. The files this installer put there, the copies an update moved aside, the shortcut.
  StrCpy $R8 ""
  !insertmacro NIM_EACH_FILE Remove
  FindFirst $0 $1 "$INSTDIR\NimbrelCompanion.old*.exe"
  ${DoWhile} $1 != ""
    !insertmacro Remove "$1" ""
    FindNext $0 $1
  ${Loop}
  FindClose $0
  Delete "$INSTDIR\${UNINSTALLER}"
  !insertmacro NIM_EACH_FOLDER RemoveEmptyFolder
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"

  ; 6. The entry, once the files are gone; while some are left, it stays for another try.
  ${If} $R8 == ""
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${Else}
    StrCpy $Incomplete 1
    !insertmacro Tell "These files could not be removed because a program still uses them:$R8$\r$\nClose it and run the uninstaller again from Windows' list of apps."
  ${EndIf}

  ; 7. The settings, only when asked for.
  ${If} $RemoveSettings == 1
    RMDir /r "$APPDATA\Nimbrel"
    ${If} ${FileExists} "$APPDATA\Nimbrel\*.*"
      StrCpy $Incomplete 1
      !insertmacro Tell "Some of your settings in $APPDATA\Nimbrel could not be removed because a program still uses them."
    ${Else}
      !insertmacro Note "Settings removed"
    ${EndIf}
  ${Else}
    !insertmacro Note "Settings kept in $APPDATA\Nimbrel"
  ${EndIf}
  RMDir "$LOCALAPPDATA\Nimbrel"
  ${If} $Incomplete == 1
    SetErrorLevel ${NOT_COMPLETE}
  ${EndIf}
  !insertmacro Note "Nimbrel is removed"
SectionEnd
