# vantorque shell integration for PowerShell: reports every command typed at the prompt to the
# recorder, both reports once the command has finished. `vantorque shell` dot-sources this file.

$global:__VqExe = @EXE@
$global:__VqSession = @SESSION@
# Commands typed before this file was loaded are never reported.
$__vqNewest = Get-History -Count 1
$global:__VqLastId = if ($__vqNewest) { $__vqNewest.Id } else { 0 }
Remove-Variable __vqNewest
$global:__VqOrigPrompt = $function:prompt

function global:prompt {
  $vqOk = $?
  $vqExitCode = $global:LASTEXITCODE
  $vqEntry = Get-History -Count 1
  if ($vqEntry -and $vqEntry.Id -ne $global:__VqLastId) {
    $global:__VqLastId = $vqEntry.Id
    $vqCode = if ($vqOk) { 0 } elseif ($null -ne $vqExitCode -and $vqExitCode -ne 0) { [int]$vqExitCode } else { 1 }
    $vqStart = [DateTimeOffset]::new($vqEntry.StartExecutionTime).ToUnixTimeMilliseconds()
    $vqEnd = [DateTimeOffset]::new($vqEntry.EndExecutionTime).ToUnixTimeMilliseconds()
    $vqDuration = [int64][math]::Round(($vqEntry.EndExecutionTime - $vqEntry.StartExecutionTime).TotalMilliseconds)
    $vqCwd = (Get-Location).Path
    $vqReports = @(
      [ordered]@{ event = 'start'; shell = 'pwsh'; pid = $PID; cmd_id = $vqEntry.Id; ts_ms = $vqStart; cwd = $vqCwd; command = $vqEntry.CommandLine },
      [ordered]@{ event = 'exit'; shell = 'pwsh'; pid = $PID; cmd_id = $vqEntry.Id; ts_ms = $vqEnd; code = $vqCode; duration_ms = $vqDuration; cwd = $vqCwd }
    )
    # Windows PowerShell pipes text into a program in $OutputEncoding, ASCII by default, which
    # turns every letter outside ASCII into "?": the reports go as UTF-8 (no byte-order mark).
    $OutputEncoding = [System.Text.UTF8Encoding]::new($false)
    foreach ($vqReport in $vqReports) {
      try {
        $vqReport | ConvertTo-Json -Compress | & $global:__VqExe hook shell --session $global:__VqSession *> $null
      } catch { }
    }
  }
  $global:LASTEXITCODE = $vqExitCode
  if ($global:__VqOrigPrompt) { & $global:__VqOrigPrompt } else { "PS $((Get-Location).Path)> " }
}
