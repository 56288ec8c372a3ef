#include "SerialQueue.h"

#include <QMetaObject>

SerialQueue::SerialQueue(const QString& label)
    : m_label(label)
    , m_context(std::make_unique<QObject>())
{
    m_thread.setObjectName(label);  // becomes the system thread name (debuggers, top -H)
    m_context->moveToThread(&m_thread);
    m_thread.start();
}

SerialQueue::~SerialQueue()
{
    // Queued after everything posted so far, so nothing already accepted is dropped.
    QThread* thread = &m_thread;
    post([thread] { thread->quit(); });
    m_thread.wait();
    m_context.reset();
}

void SerialQueue::post(std::function<void()> work)
{
    QMetaObject::invokeMethod(m_context.get(), std::move(work), Qt::QueuedConnection);
}
