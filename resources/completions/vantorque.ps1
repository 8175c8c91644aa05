# PowerShell completion for vantorque
Register-ArgumentCompleter -Native -CommandName 'vantorque' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $subs = @{
@subs@
    }
    $valued = @{
@valued@
    }
    $values = @{
@values@
    }
    $command = 'vantorque'
    $prev = ''
    $skip = $false
    $elements = $commandAst.CommandElements
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $element = $elements[$i]
        if ($element.Extent.EndOffset -ge $cursorPosition) { break }
        $w = $element.Extent.Text
        $prev = $w
        if ($skip) { $skip = $false; continue }
        if ($w.StartsWith('-')) {
            if ($valued.ContainsKey($command) -and $valued[$command] -contains $w) { $skip = $true }
            continue
        }
        if ($subs.ContainsKey($command) -and $subs[$command].ContainsKey($w)) {
            $command = $subs[$command][$w]
        }
    }
    if ($skip -and $values.ContainsKey("${command}:${prev}")) {
        $values["${command}:${prev}"] | Where-Object { $_ -like "$wordToComplete*" } |
            ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, [System.Management.Automation.CompletionResultType]::ParameterValue, $_) }
        return
    }
    if ($skip) { return }
    $completions = @(switch ($command) {
@cases@
    })
    $completions.Where{ $_.CompletionText -like "$wordToComplete*" } |
        Sort-Object -Property ListItemText
}
