
// The heap buffers in which TNC and client lines travel through the queue. Any thread.
#pragma once

// A fresh line buffer of kLineBufferBytes (malloc); asserts "buf != NULL". The line's producer
// owns it until the queue write succeeds, the dispatcher after that (it frees it).
char* NewLineBuffer();
